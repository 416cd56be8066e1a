// The backend client's command rows.
#include <span>
#include <string_view>
#include <type_traits>

#include "common/runtime.hpp"
#include "desktop/src/api/account_queue.hpp"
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
    // The session and key rows may wait for the desktop keyring: they are answered from the account
    // queue, in the order they came, never on the UI thread.
    b.bind<"zarvel_get_session">([](Reply<std::optional<Json>> reply, const Window& window) {
        api::run_in_account_queue([reply, label = window.label] {
            auto info = api::get_session_command(label);
            if (!info) return reply.fail(info.error());
            if (!*info) return reply.ok(std::nullopt);
            reply.ok(api::serialize_session_info(**info));
        });
    });
    b.bind<"zarvel_clear_session">([](Reply<void> reply, const Window& window) {
        api::run_in_account_queue([reply, label = window.label] { reply(api::clear_session_command(label)); });
    });
    b.bind<"zarvel_update_session_profile">([](Reply<Json> reply, const Window& window, std::string handle,
                                               std::string display_name, std::string expected_user_id) {
        api::run_in_account_queue([reply, label = window.label, handle = std::move(handle),
                                   display_name = std::move(display_name),
                                   expected_user_id = std::move(expected_user_id)] {
            auto info = api::update_session_profile_command(label, handle, display_name, expected_user_id);
            if (!info) return reply.fail(info.error());
            reply.ok(api::serialize_session_info(*info));
        });
    });
    b.bind<"zarvel_e2ee_storage_key">([](Reply<std::optional<std::string>> reply, const Window& window,
                                         std::string user_id, std::optional<std::string> fresh) {
        api::run_in_account_queue([reply, label = window.label, user_id = std::move(user_id),
                                   fresh = std::move(fresh)] {
            reply(api::e2ee_storage_key_command(label, user_id, fresh));
        });
    });
    b.bind<"zarvel_e2ee_forget">([](Reply<void> reply, const Window& window, std::string user_id) {
        api::run_in_account_queue([reply, label = window.label, user_id = std::move(user_id)] {
            reply(api::e2ee_forget_command(label, user_id));
        });
    });
}

}  // namespace zarvel::commands
