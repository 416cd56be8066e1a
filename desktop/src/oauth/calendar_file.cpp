/*
 * Writes iCalendar text under a sanitised name in a private per-user folder, then hands the path
 * to an opener. calendar_folder chooses the folder; open_ics writes the file and opens it.
 */
#include "desktop/src/oauth/calendar_file.hpp"

#include "common/files.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::oauth {

// Spaces, punctuation and non-ASCII bytes are dropped, and the scan stops at 80 kept characters,
// so "Team sync #3!" becomes "Teamsync3".
std::string ics_safe_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (out.size() == 80) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (keep) out += c;
    }
    return out.empty() ? "event" : out;
}

Result<fs::path> calendar_folder() {
    // The data folder is used only when there is no runtime folder; with neither, the call fails.
    if (auto run = platform::runtime_dir()) return *run / "zarvel-calendar";
    if (auto data = platform::data_home()) return *data / "Tovik" / "Zarvel" / "calendar";
    return fail("no per-user folder is available");
}

Status open_ics(std::string_view content, std::string_view name, const fs::path& folder,
                const std::function<Status(const fs::path&)>& open_path) {
    const fs::path path = folder / ("zarvel-" + ics_safe_name(name) + ".ics");
    // A private folder of this user, and a file that replaces whatever stood under the name (a link
    // there is replaced, never followed).
    if (auto dir = files::ensure_private_dir(folder); !dir)
        return fail("Could not write the calendar file: " + dir.error());
    if (auto w = files::write_file_atomic(path, content, 0600); !w)
        return fail("Could not write the calendar file: " + w.error());
    // The opener is checked after the write, so the file exists even when no opener is given.
    if (!open_path) return fail("Could not open your calendar app: no opener is available");
    if (auto opened = open_path(path); !opened)
        return fail("Could not open your calendar app: " + opened.error());
    return {};
}

}  // namespace zarvel::oauth
