#pragma once
// What makes an installed program known to the desktop for the current user: the uninstall record,
// the notification identity, the start-up entry, and the version mark on another installer's record.
#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::installer {

// The version of the carried desktop program.
inline constexpr std::string_view kCarriedVersion = "1.5.69";
// The desktop program's application identifier.
inline constexpr std::string_view kAppIdentifier = "com.tovik.zarvel";

inline constexpr std::string_view kOurUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zarvel";
inline constexpr std::string_view kAppIdKey = "Software\\Classes\\AppUserModelId\\com.tovik.zarvel";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kIconFileName = "zarvel-notification.png";
inline constexpr std::string_view kUninstallerName = "uninstall.exe";

// The system's text for an error number: "<message> (os error <n>)".
std::string os_error_text(int error = errno);

// The notification icon the installer carries (a 128 x 128 RGBA PNG).
std::span<const unsigned char> notification_icon();

// The registered uninstall command for a folder: "<folder>/uninstall.exe" --uninstall "<folder>".
std::string uninstall_command(std::string_view folder);

Status write_uninstall_record(std::string_view folder);
Status write_notification_identity(std::string_view folder);
Status set_run_at_startup(std::string_view program);
void clear_run_at_startup();
void mark_foreign_install_version();
// Removes the uninstall record and the notification identity (best effort).
void remove_registry_records();

}  // namespace zarvel::installer
