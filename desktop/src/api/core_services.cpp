/*
 * Serves the Core origins from the core configuration, with a test override that replaces both the
 * API and realtime origins when set. It also serves the data folder and the main-window check. One
 * mutex guards the override between setter and reader, which may run on different threads.
 */
#include "desktop/src/api/core_services.hpp"

#include <mutex>

#include "desktop/src/api/core_client.hpp"
#include "desktop/src/lib/core_config.hpp"

namespace zarvel::api {

namespace {

std::mutex g_test_origin_mutex;
std::optional<std::string> g_test_origin;

}  // namespace

void set_core_origin_for_tests(std::optional<std::string> origin) {
    std::lock_guard lock(g_test_origin_mutex);
    g_test_origin = std::move(origin);
}

CoreOrigins core_origins(std::optional<std::string> text) {
    lib::CoreConfig config = lib::core_config(std::move(text));
    {
        std::lock_guard lock(g_test_origin_mutex);
        if (g_test_origin) config.api_origin = config.realtime_origin = *g_test_origin;
    }
    // The third field is filled from the configuration's session_token.
    return CoreOrigins{std::move(config.api_origin), std::move(config.realtime_origin),
                       std::move(config.session_token)};
}

std::optional<std::filesystem::path> data_folder() {
    return lib::data_dir();
}

Status require_main_window(std::string_view window) {
    if (window != "main") return fail(kAccountWindowError);
    return {};
}

}  // namespace zarvel::api
