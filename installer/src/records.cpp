/*
 * Writes and removes the per-user records that make an installation known: an uninstall entry and
 * an application identity in the current-user registry hive, a notification icon file, and Desktop
 * Entry files for the identity and for start at login. Each writer stops at its first failed step
 * and returns that error, leaving earlier steps in place. The clearing functions drop every
 * failure.
 */
#include "installer/src/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/files.hpp"
#include "installer/src/command_line.hpp"
#include "installer/src/folder_rules.hpp"
#include "installer/src/shortcuts.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace zarvel::installer {

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

constexpr auto HKCU = reg::Hive::current_user;

// Nullopt when the applications folder is unknown; callers then skip that file.
std::optional<std::string> identity_entry_path() {
    auto dir = platform::applications_dir();
    if (!dir) return std::nullopt;
    return (*dir / (std::string(kAppIdentifier) + ".desktop")).string();
}

// Same file name as the menu launcher, but in the autostart folder.
std::optional<std::string> autostart_entry_path() {
    auto dir = platform::autostart_dir();
    if (!dir) return std::nullopt;
    return (*dir / "Zarvel.desktop").string();
}

}  // namespace

// Trailing whitespace is trimmed from the message before the number is appended; error 13 gives
// "<message> (os error 13)".
std::string os_error_text(int error) {
    const char* text = std::strerror(error);
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t + " (os error " + std::to_string(error) + ")";
}

std::string uninstall_command(std::string_view folder) {
    // The folder argument is always quoted, as the records of earlier installs have it.
    std::string cmd = "\"" + join_folder(folder, kUninstallerName) + "\" --uninstall ";
    std::string quoted = quote_argument(folder);
    // Whatever quote_argument returns unquoted is wrapped in double quotes, so a bare "/opt/z"
    // becomes "\"/opt/z\""; an already quoted result is kept.
    if (quoted.empty() || quoted.front() != '"') quoted = "\"" + quoted + "\"";
    return cmd + quoted;
}

Status write_uninstall_record(std::string_view folder) {
    // Only a failure to create the key gets the "registry (uninstall): " prefix; failures of later
    // values are returned unprefixed.
    if (auto st = reg::create_key(HKCU, kOurUninstallKey); !st) return fail("registry (uninstall): " + st.error());
    const std::string f(folder);
    const std::pair<std::string_view, std::string> texts[] = {
        {"DisplayName", "Zarvel"},
        {"DisplayVersion", std::string(kCarriedVersion)},
        {"Publisher", "Zarvel"},
        {"DisplayIcon", join_folder(f, kProgramName)},
        {"InstallLocation", f},
        {"UninstallString", uninstall_command(f)},
    };
    // Values are written in array order; the first failure ends the record half-written.
    for (const auto& [name, value] : texts)
        if (auto st = reg::set_string(HKCU, kOurUninstallKey, name, value); !st) return st;
    if (auto st = reg::set_dword(HKCU, kOurUninstallKey, "NoModify", 1); !st) return st;
    if (auto st = reg::set_dword(HKCU, kOurUninstallKey, "NoRepair", 1); !st) return st;
    return {};
}

Status write_notification_identity(std::string_view folder) {
    const std::string icon = join_folder(folder, kIconFileName);
    {
        ::unlink(icon.c_str());
        // Unlinking first and opening with O_NOFOLLOW means a symbolic link left at this path is
        // removed, never written through.
        files::Fd fd(::open(icon.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return fail(os_error_text());
        auto bytes = notification_icon();
        // A failed write is reported by errno text, not by write_all's own message.
        if (auto st = files::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !st)
            return fail(os_error_text());
    }
    if (auto st = reg::create_key(HKCU, kAppIdKey); !st) return st;
    if (auto st = reg::set_string(HKCU, kAppIdKey, "DisplayName", "Zarvel"); !st) return st;
    if (auto st = reg::set_string(HKCU, kAppIdKey, "IconUri", icon); !st) return st;
    if (auto st = reg::set_dword(HKCU, kAppIdKey, "ShowInSettings", 1); !st) return st;
    // Notifications name their sender by its desktop entry: one that the menus do not list.
    if (auto path = identity_entry_path()) {
        std::error_code ec;
        // Errors are ignored; a folder that still doesn't exist shows up as write_desktop_entry's
        // open failure.
        fs::create_directories(fs::path(*path).parent_path(), ec);
        DesktopEntry entry;
        // Resolved the same way as launch_app, so the identity runs the program that the installer
        // starts.
        entry.program = find_app_executable(folder);
        entry.working_folder = std::string(folder);
        entry.icon = icon;
        entry.no_display = true;
        if (auto st = write_desktop_entry(*path, entry, 0644); !st) return st;
    }
    return {};
}

Status set_run_at_startup(std::string_view program) {
    if (auto st = reg::create_key(HKCU, kRunKey); !st) return fail("registry (run): " + st.error());
    // The value is the program path wrapped in double quotes, with nothing inside it escaped.
    if (auto st = reg::set_string(HKCU, kRunKey, "Zarvel", "\"" + std::string(program) + "\""); !st)
        return fail("registry (run set): " + st.error());
    // The desktop starts what its autostart folder lists.
    if (auto path = autostart_entry_path()) {
        std::error_code ec;
        fs::create_directories(fs::path(*path).parent_path(), ec);
        DesktopEntry entry;
        entry.program = std::string(program);
        // The entry starts in the program's own folder.
        entry.working_folder = fs::path(std::string(program)).parent_path().string();
        // A failure to write the autostart file carries the same "registry (run set): " prefix as
        // the registry value.
        if (auto st = write_desktop_entry(*path, entry, 0644); !st) return fail("registry (run set): " + st.error());
    }
    return {};
}

void clear_run_at_startup() {
    // The value is deleted only when the key exists; unlinking an absent file just fails quietly.
    if (reg::key_exists(HKCU, kRunKey)) (void)reg::delete_value(HKCU, kRunKey, "Zarvel");
    if (auto path = autostart_entry_path()) ::unlink(path->c_str());
}

void mark_foreign_install_version() {
    // Stamps the carried version on the first other-installer subkey whose DisplayName matches the
    // product name; a missing DisplayName reads as empty and never matches.
    for (const auto& sub : reg::subkeys(HKCU, kUninstallKey)) {
        const std::string key = std::string(kUninstallKey) + "\\" + sub;
        if (reg::get_text(HKCU, key, "DisplayName").value_or("") == "Zarvel") {
            (void)reg::set_string(HKCU, key, "DisplayVersion", kCarriedVersion);
            return;
        }
    }
}

// The results of delete_tree are dropped, so a key that is already gone is no error.
void remove_registry_records() {
    (void)reg::delete_tree(HKCU, kOurUninstallKey);
    (void)reg::delete_tree(HKCU, kAppIdKey);
    if (auto path = identity_entry_path()) ::unlink(path->c_str());
}

}  // namespace zarvel::installer
