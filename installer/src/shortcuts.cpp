/*
 * Builds Desktop Entry files and places them as launchers. Key values pass through
 * desktop_entry_string, the program path through desktop_entry_exec, and desktop_entry_text
 * assembles the keys. write_desktop_entry replaces any file at the path and sets the mode last.
 * create_shortcut checks that the target resolves before writing; place_shortcuts and
 * remove_shortcuts apply it to the menu and desktop paths and ignore failures.
 */
#include "installer/src/shortcuts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/files.hpp"
#include "installer/src/folder_rules.hpp"
#include "installer/src/records.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::installer {

namespace fs = std::filesystem;

std::string desktop_entry_string(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            // Only these four are escaped; every other byte, non-ASCII included, is copied as is:
            // "a\b" becomes "a\\b".
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string desktop_entry_exec(std::string_view program) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // Quoting is decided for the whole path; "/opt/my app/z" holds a space and so is quoted.
    bool quote = program.find_first_of(reserved) != std::string_view::npos;
    std::string arg;
    if (quote) arg += '"';
    for (char c : program) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        // A percent sign is doubled whether or not the path is quoted.
        if (c == '%') {
            arg += "%%";
            continue;
        }
        arg += c;
    }
    if (quote) arg += '"';
    return desktop_entry_string(arg);
}

std::string desktop_entry_text(const DesktopEntry& e) {
    std::string t = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    t += "Name=" + desktop_entry_string(e.name) + "\n";
    t += "Exec=" + desktop_entry_exec(e.program) + "\n";
    // Path and Icon are left out when empty; Name is always written, by default with the entry's
    // built-in name.
    if (!e.working_folder.empty()) t += "Path=" + desktop_entry_string(e.working_folder) + "\n";
    if (!e.icon.empty()) t += "Icon=" + desktop_entry_string(e.icon) + "\n";
    t += "Terminal=false\n";
    t += "StartupWMClass=" + std::string(kAppIdentifier) + "\n";
    if (e.no_display) t += "NoDisplay=true\n";
    return t;
}

Status write_desktop_entry(const std::string& path, const DesktopEntry& entry, unsigned mode) {
    // Replaces whatever is there, but never writes through a link someone left in its place.
    ::unlink(path.c_str());
    // Created 0600, so other users can't read a half-written file; the final mode is set only
    // after a complete write, and fchmod ignores the umask.
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error_text());
    // On a failed write the partial file is left in place.
    if (auto st = files::write_all(fd.get(), desktop_entry_text(entry)); !st) return st;
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(os_error_text());
    return {};
}

Status create_shortcut(std::string_view target, std::string_view link, std::string_view working_folder) {
    struct stat st {};
    const std::string t(target);
    if (::stat(t.c_str(), &st) != 0) return fail("shortcut: " + os_error_text());
    // realpath only confirms that every component resolves; the entry stores target as given, and
    // the canonical text is freed unused.
    char* canonical = ::realpath(t.c_str(), nullptr);
    if (!canonical) return fail("shortcut: " + os_error_text());
    std::free(canonical);
    DesktopEntry entry;
    entry.program = t;
    entry.working_folder = std::string(working_folder);
    // Points at the icon file that write_notification_identity writes into the same folder; its
    // presence is not checked here.
    entry.icon = join_folder(working_folder, kIconFileName);
    if (auto w = write_desktop_entry(std::string(link), entry, 0755); !w) return fail("shortcut save: " + w.error());
    return {};
}

std::optional<std::string> menu_shortcut_path() {
    auto dir = platform::applications_dir();
    if (!dir) return std::nullopt;
    return (*dir / "Zarvel.desktop").string();
}

std::optional<std::string> desktop_shortcut_path() {
    auto dir = platform::desktop_dir();
    if (!dir) return std::nullopt;
    return (*dir / "Zarvel.desktop").string();
}

void place_shortcuts(std::string_view program, std::string_view folder, bool desktop_shortcut) {
    if (auto menu = menu_shortcut_path()) {
        std::error_code ec;
        // Directory errors are ignored; a missing folder then makes create_shortcut fail, and that
        // result is dropped.
        fs::create_directories(fs::path(*menu).parent_path(), ec);
        (void)create_shortcut(program, *menu, folder);
    }
    if (desktop_shortcut)
        if (auto desk = desktop_shortcut_path()) {
            // A fresh account may have no desktop folder yet.
            std::error_code ec;
            fs::create_directories(fs::path(*desk).parent_path(), ec);
            (void)create_shortcut(program, *desk, folder);
        }
}

void remove_shortcuts() {
    // Absent launchers make unlink fail silently.
    if (auto menu = menu_shortcut_path()) ::unlink(menu->c_str());
    if (auto desk = desktop_shortcut_path()) ::unlink(desk->c_str());
}

}  // namespace zarvel::installer
