/*
 * Supplies the Core origin fixed at build time and packs it with a caller's token. It also finds
 * the per-user data folder from environment variables, each read through read_env_nonempty.
 */
#include "desktop/src/lib/core_config.hpp"

#include <cstdlib>

#include "common/text.hpp"

#ifndef ZARVEL_CORE_ORIGIN_TEXT
#error "ZARVEL_CORE_ORIGIN_TEXT must be set by the build (the ZARVEL_CORE_ORIGIN cache setting)"
#endif

namespace zarvel::lib {

namespace fs = std::filesystem;

std::string_view builtin_core_origin() {
    return ZARVEL_CORE_ORIGIN_TEXT;
}

CoreConfig core_config(std::optional<std::string> session_token) {
    CoreConfig config;
    config.api_origin = std::string(builtin_core_origin());
    config.realtime_origin = std::string(builtin_core_origin());
    config.session_token = std::move(session_token);
    return config;
}

// Validity is checked before trimming, so trim_unicode only ever sees valid UTF-8. A value made
// only of white space counts as unset.
std::optional<std::string> read_env_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    text = trim_unicode(text);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    auto value = read_env_nonempty(name);
    if (!value) return std::nullopt;
    fs::path path(*value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

// Each base is tried only when the one before it is unset, blank or relative. Example: with
// XDG_DATA_HOME unset and HOME=/home/u, the base is /home/u/.local/share, followed by the two
// fixed folder names.
std::optional<fs::path> data_dir() {
    std::optional<fs::path> base = absolute_env("XDG_DATA_HOME");
    if (!base) {
        if (auto home = absolute_env("HOME")) base = *home / ".local" / "share";
    }
    if (!base) base = absolute_env("XDG_CONFIG_HOME");
    if (!base) return std::nullopt;
    return *base / "Tovik" / "Zarvel";
}

}  // namespace zarvel::lib
