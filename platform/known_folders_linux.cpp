/*
 * Works out per-user folders from the environment, the password database and user-dirs.dirs, and
 * reads them afresh on every call, so nothing is cached. Home and config folders come first, and
 * the rest build on them: the Videos and Desktop folders look for their key in user-dirs.dirs
 * under config_home, and applications and autostart add one part to data_home or config_home. Any
 * folder that cannot be settled is reported as none rather than as a relative path. No function
 * checks that the folder exists.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/files.hpp"
#include "common/text.hpp"

namespace zarvel::platform {

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // An unset or empty variable gives none, and so does a relative one, so the caller moves on to
    // its fallback.
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/Videos" or an absolute path).
std::optional<fs::path> user_dir(const char* key) {
    auto home = home_dir();
    auto cfg = config_home();
    if (!home || !cfg) return std::nullopt;
    // At most 64 KiB is read; a missing or unreadable file gives none.
    auto text = files::read_regular_file(*cfg / "user-dirs.dirs", 64 * 1024, false);
    if (!text) return std::nullopt;
    const std::string prefix = std::string(key) + "=";
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Lines are trimmed, so indented keys still match; comment lines never start with the
        // prefix.
        std::string_view line = trim_ascii(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // The first line carrying the key decides, and later lines for the same key are ignored.
        if (!line.starts_with(prefix)) continue;
        std::string_view value = line.substr(prefix.size());
        // A value that is not in double quotes gives none at once, with no search for a later
        // line; videos_dir then falls back to ~/Videos.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
        // For example "$HOME/Videos" leaves tail "/Videos", and the result is home/"Videos".
        if (value.starts_with("$HOME")) {
            std::string_view tail = value.substr(5);
            if (tail.empty()) return std::nullopt;  // a user folder set to the home folder itself
            if (tail.front() == '/') tail.remove_prefix(1);
            return *home / std::string(tail);
        }
        // No other variable is expanded, so a value such as "$XDG_DATA_HOME/x" is relative and
        // gives none.
        fs::path p{std::string(value)};
        if (p.is_absolute()) return p;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto h = absolute_env("HOME")) return h;
    // Used when HOME is unset, empty or relative: the entry for the real user id, if its home
    // field is not empty.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> data_home() {
    if (auto p = absolute_env("XDG_DATA_HOME")) return p;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> config_home() {
    if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

// There is no fallback folder, unlike the data and config folders.
std::optional<fs::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

// Falls back to ~/Videos when user-dirs.dirs is missing, lacks the key or holds an unusable value.
std::optional<fs::path> videos_dir() {
    if (auto p = user_dir("XDG_VIDEOS_DIR")) return p;
    if (auto h = home_dir()) return *h / "Videos";
    return std::nullopt;
}

std::optional<fs::path> desktop_dir() {
    if (auto p = user_dir("XDG_DESKTOP_DIR")) return p;
    if (auto h = home_dir()) return *h / "Desktop";
    return std::nullopt;
}

std::optional<fs::path> applications_dir() {
    if (auto d = data_home()) return *d / "applications";
    return std::nullopt;
}

std::optional<fs::path> autostart_dir() {
    if (auto c = config_home()) return *c / "autostart";
    return std::nullopt;
}

}  // namespace zarvel::platform
