#pragma once
// The user's known folders. On this platform they are the XDG base folders and user folders.
// Every function reads the environment at call time, so tests can point them at temporary folders.
#include <filesystem>
#include <optional>

namespace zarvel::platform {

namespace fs = std::filesystem;

// The home folder ($HOME, else the password database).
std::optional<fs::path> home_dir();
// Per-user data: $XDG_DATA_HOME if absolute, else ~/.local/share (the local application data folder).
std::optional<fs::path> data_home();
// Per-user configuration: $XDG_CONFIG_HOME if absolute, else ~/.config (the roaming application data folder).
std::optional<fs::path> config_home();
// Per-user runtime folder: $XDG_RUNTIME_DIR if absolute, else none.
std::optional<fs::path> runtime_dir();
// The user's Videos and Desktop folders (user-dirs.dirs, else ~/Videos and ~/Desktop).
std::optional<fs::path> videos_dir();
std::optional<fs::path> desktop_dir();
// Application launchers (~/.local/share/applications) and autostart entries (~/.config/autostart).
std::optional<fs::path> applications_dir();
std::optional<fs::path> autostart_dir();

}  // namespace zarvel::platform
