// The backend client's command rows.
#include <span>
#include <string_view>
#include <type_traits>

#include "common/runtime.hpp"
#include "desktop/src/api/api_request.hpp"
#include "desktop/src/api/auth_request.hpp"
#include "desktop/src/api/core_client.hpp"
#include "desktop/src/api/device_key.hpp"
#include "desktop/src/api/e2ee_keys.hpp"
#include "desktop/src/api/session_store.hpp"
// The layer's argument decoding leaves an unused helper for rows without arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include "desktop/src/commands/registry.hpp"
#pragma GCC diagnostic pop

namespace zarvel::api {

// Argument records, read by the command layer (found by argument-dependent look-up) in the object
// and the array form.
Result<ZarvelApiRequestBody> read_record(const json::Json& value,
                                         std::type_identity<ZarvelApiRequestBody>) {
    return read_api_request_body(value);
}
Result<ZarvelAuthRequestBody> read_record(const json::Json& value,
                                          std::type_identity<ZarvelAuthRequestBody>) {
    return read_auth_request_body(value);
}

}  // namespace zarvel::api

namespace zarvel::commands {

void bind_api_commands(Binder& b) {
    // The two network commands wait for the backend on the blocking pool.
    b.bind<"zarvel_api_request">(
        [](Reply<Json> reply, const Window& window, api::ZarvelApiRequestBody request) {
            runtime::post_blocking([reply, label = window.label, request = std::move(request)] {
                reply(api::api_request_command(label, request));
            });
        });
    b.bind<"zarvel_auth_request">(
        [](Reply<Json> reply, const Window& window, api::ZarvelAuthRequestBody request) {
            runtime::post_blocking([reply, label = window.label, request = std::move(request)] {
                reply(api::auth_request_command(label, request));
            });
        });
    b.bind<"zarvel_core_origin">([](const Window& window) { return api::core_origin_command(window.label); });
    b.bind<"zarvel_clock_offset">([](const Window&) -> std::int64_t { return api::clock_offset(); });
    b.bind<"zarvel_get_session">([](const Window& window) -> Result<std::optional<Json>> {
        auto info = api::get_session_command(window.label);
        if (!info) return fail(info.error());
        if (!*info) return std::optional<Json>();
        return std::optional<Json>(api::serialize_session_info(**info));
    });
    b.bind<"zarvel_clear_session">(
        [](const Window& window) { return api::clear_session_command(window.label); });
    b.bind<"zarvel_update_session_profile">([](const Window& window, std::string handle,
                                               std::string display_name,
                                               std::string expected_user_id) -> Result<Json> {
        auto info = api::update_session_profile_command(window.label, handle, display_name, expected_user_id);
        if (!info) return fail(info.error());
        return api::serialize_session_info(*info);
    });
    b.bind<"zarvel_e2ee_storage_key">(
        [](const Window& window, std::string user_id, std::optional<std::string> fresh) {
            return api::e2ee_storage_key_command(window.label, user_id, fresh);
        });
    b.bind<"zarvel_e2ee_forget">([](const Window& window, std::string user_id) {
        return api::e2ee_forget_command(window.label, user_id);
    });
}

}  // namespace zarvel::commands
