#pragma once
// What the backend client takes from the application shell: the Core origin record and the per-user
// data folder, and the main-window guard of the account commands.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::api {

struct CoreOrigins {
    std::string api_origin;
    std::string realtime_origin;
    std::optional<std::string> text;  // what the caller handed in
};

CoreOrigins core_origins(std::optional<std::string> text = std::nullopt);
std::optional<std::filesystem::path> data_folder();

inline constexpr const char* kAccountWindowError =
    "Zarvel account commands are only available in the main window";
Status require_main_window(std::string_view window);

}  // namespace zarvel::api
