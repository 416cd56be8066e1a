#pragma once
// Two small shared services: the Core origin record and the per-user data folder. Both are pure
// functions of built-in values, the caller's argument and the environment; nothing is cached.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel::lib {

// Where the Core backend is reached, with the session token the caller wants to use.
struct CoreConfig {
    std::string api_origin;
    std::string realtime_origin;  // a separate copy of the same origin
    std::optional<std::string> session_token;
};

// The built-in Core origin (a build setting; nothing changes it at run time).
std::string_view builtin_core_origin();

// Both origins from the built-in one; the token as given.
CoreConfig core_config(std::optional<std::string> session_token);

// The value of an environment variable, trimmed of Unicode white space; nothing when it is unset,
// not valid UTF-8, or blank.
std::optional<std::string> read_env_nonempty(const char* name);

// The per-user data folder: <base>/Tovik/Zarvel, where base is the XDG data folder
// ($XDG_DATA_HOME, else $HOME/.local/share), else the XDG config folder ($XDG_CONFIG_HOME).
// Values are trimmed; a relative value is ignored, not resolved. Nothing when no base is usable.
// Does not create, open or check the folder.
std::optional<std::filesystem::path> data_dir();

}  // namespace zarvel::lib
