#pragma once
// Launchers for the installed program: the applications menu entry, an optional desktop launcher,
// and the desktop entries of the start-up choice and the notification identity. All are Desktop
// Entry files named Zarvel.desktop (the identity's is named after the application identifier).
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::installer {

// A value of a Desktop Entry key: backslash, line feed, tab and carriage return escaped.
std::string desktop_entry_string(std::string_view value);
// An Exec value that runs program with no arguments: quoted when it holds a reserved character, with
// the quoting escapes and "%%" for a percent sign, then escaped as a string value.
std::string desktop_entry_exec(std::string_view program);

struct DesktopEntry {
    std::string name = "Zarvel";
    std::string program;
    std::string working_folder;
    std::string icon;
    bool no_display = false;
};
// The file's text.
std::string desktop_entry_text(const DesktopEntry& entry);
// Writes the entry (replacing a file there) with the given mode.
Status write_desktop_entry(const std::string& path, const DesktopEntry& entry, unsigned mode);

// Writes a launcher for target (which must exist) at link, starting in working_folder.
// "shortcut: <error>" when the target can't be read, "shortcut save: <error>" when the file can't be written.
Status create_shortcut(std::string_view target, std::string_view link, std::string_view working_folder);
// The menu launcher always, the desktop launcher when asked; failures are dropped.
void place_shortcuts(std::string_view program, std::string_view folder, bool desktop_shortcut);
// Deletes both launchers; failures are dropped.
void remove_shortcuts();

// Where the launchers live.
std::optional<std::string> menu_shortcut_path();
std::optional<std::string> desktop_shortcut_path();

}  // namespace zarvel::installer
