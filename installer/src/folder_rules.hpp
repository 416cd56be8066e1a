#pragma once
// Finding an existing installation and the rules for install folders.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace zarvel::installer {

// The program's file names inside an install folder: the preferred one and the older one.
inline constexpr std::string_view kProgramName = "Zarvel.exe";
inline constexpr std::string_view kOlderProgramName = "zarvel-desktop.exe";

// The uninstall locations in the registry (the current user's first).
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view kUninstallKeyWow = "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct ExistingInstall {
    std::string version;
    std::string dir;
    std::string uninstall;
    bool ours = false;
};

// The record as the page gets it: {"version","dir","uninstall","ours"} in this order.
json::Json to_json(const ExistingInstall& install);
// null when nothing was found.
json::Json to_json(const std::optional<ExistingInstall>& install);

// Drops NULs, white space and double quotes from both ends (quotes inside stay).
std::string trim_folder_argument(std::string_view text);
// folder/Zarvel.exe, else folder/zarvel-desktop.exe when only that exists, else folder/Zarvel.exe.
std::string find_app_executable(std::string_view folder);
// Joins a folder and a file name with one separator.
std::string join_folder(std::string_view folder, std::string_view name);
// The folder rule: an absolute folder below the root without parent references, and none of the
// user's or the system's own folders.
Status validate_install_folder(std::string_view folder);
// The default install folder: the per-user data folder and "Zarvel".
std::string default_install_dir();
// The folder of a registered icon text ("path", "path",0, path,-3): none when it has no parent.
std::optional<std::string> icon_folder(std::string_view display_icon);
// Whether a registered uninstall command is this installer's own (one item is "--uninstall").
bool is_our_uninstall_command(std::string_view text);
// Looks for an installation in the uninstall records, then in the default folder.
std::optional<ExistingInstall> detect_existing();

// Whether path names an existing regular file (links followed).
bool is_regular_file(std::string_view path);
// Whether two folder texts match with ASCII letters folded and nothing else changed.
bool same_folder_text(std::string_view a, std::string_view b);

}  // namespace zarvel::installer
