#include "desktop/src/api/core_services.hpp"

#include <mutex>

#include "desktop/src/api/core_client.hpp"
#include "platform/known_folders.hpp"

#ifndef ZARVEL_CORE_ORIGIN
#error "ZARVEL_CORE_ORIGIN must be defined by the build"
#endif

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
    std::string origin = ZARVEL_CORE_ORIGIN;
    {
        std::lock_guard lock(g_test_origin_mutex);
        if (g_test_origin) origin = *g_test_origin;
    }
    return CoreOrigins{origin, origin, std::move(text)};
}

std::optional<std::filesystem::path> data_folder() {
    auto base = platform::data_home();
    if (!base) return std::nullopt;
    return *base / "Tovik" / "Zarvel";
}

Status require_main_window(std::string_view window) {
    if (window != "main") return fail(kAccountWindowError);
    return {};
}

}  // namespace zarvel::api
