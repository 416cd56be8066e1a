/*
 * Reads the Steam client's own files on disk to answer three questions: where the client lives,
 * which library folders it knows, and whether a given app is fully installed. find_steam_root
 * tries the registry file's SteamPath and then the usual home-folder places. Its result feeds
 * steam_library_folders, which adds each "path" entry of libraryfolders.vdf. steam_app_installed
 * then looks in each of those libraries, in order, for the app's manifest and its install folder.
 * Every file is read with a size cap, and the library list and manifests must also be whole valid
 * UTF-8, or they count as absent.
 */
#include "desktop/src/game_detection/steam_library.hpp"

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "desktop/src/game_detection/launcher_files.hpp"
#include "desktop/src/game_detection/names.hpp"
#include "desktop/src/game_detection/vdf_tokens.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::game_detection {

namespace {

// A launcher file that must be valid UTF-8 as a whole; bounded like every launcher read.
std::optional<std::string> read_strict_utf8(const fs::path& path, std::uint64_t max_bytes) {
    std::error_code ec;
    // Anything but a regular file (a folder, a missing path, a status error) yields nullopt before
    // any read is attempted.
    if (!fs::is_regular_file(fs::status(path, ec))) return std::nullopt;
    auto bytes = files::read_regular_file(path, static_cast<std::size_t>(max_bytes), /*no_follow=*/false);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// The root directory becomes a "/" element and empty elements are dropped. So "/a/b/" and "/a/b"
// both give {"/", "a", "b"}, while "a/b" gives {"a", "b"} and so differs from "/a/b".
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    if (p.has_root_directory()) out.emplace_back("/");
    for (const auto& part : p.relative_path())
        if (!part.empty()) out.push_back(part.native());
    return out;
}

// The manifest's installdir is appended under steamapps/common. Rejecting separators, "." and ".."
// keeps that join exactly one level below common.
bool safe_install_dir(std::string_view dir) {
    return !dir.empty() && dir.find('/') == std::string_view::npos &&
           dir.find('\\') == std::string_view::npos && dir != "." && dir != "..";
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

std::optional<std::string> steam_registry_value(std::string_view name) {
    const auto home = platform::home_dir();
    if (!home) return std::nullopt;
    const auto text = read_text_file_limited(*home / ".steam" / "registry.vdf", kSteamRegistryMaxBytes);
    if (!text) return std::nullopt;
    return vdf_find(*text, {"Registry", "HKCU", "Software", "Valve", "Steam", name});
}

std::optional<fs::path> find_steam_root() {
    std::vector<fs::path> candidates;
    if (auto value = steam_registry_value("SteamPath")) {
        // The value is cut at its first NUL. When there is none, find returns npos and min keeps
        // the whole size.
        const std::string_view text(value->data(), std::min(value->size(), value->find('\0')));
        // An empty or over-long SteamPath is dropped, and the fallbacks below are tried instead.
        if (!text.empty() && text.size() <= 1024) candidates.emplace_back(std::string(text));
    }
    const auto home = platform::home_dir();
    if (home) candidates.push_back(*home / ".steam" / "steam");
    if (auto data = platform::data_home()) candidates.push_back(*data / "Steam");
    if (home) candidates.push_back(*home / ".local" / "share" / "Steam");
    // The first candidate that is an existing folder wins. It is canonicalised when possible and
    // otherwise returned as listed.
    for (const auto& c : candidates) {
        if (!is_existing_folder(c)) continue;
        std::error_code ec;
        fs::path real = fs::canonical(c, ec);
        return ec ? c : real;
    }
    return std::nullopt;
}

std::vector<fs::path> steam_library_folders(const fs::path& root) {
    // The root is seeded first, so a "path" entry naming the root again is skipped as a duplicate
    // and the root stays at index 0.
    std::vector<fs::path> list{root};
    const auto text = read_strict_utf8(root / "steamapps" / "libraryfolders.vdf", kLibraryFoldersMaxBytes);
    // An unreadable, oversized or non-UTF-8 library list leaves just the root.
    if (!text) return list;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = trim_unicode(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // Only lines that, after trimming, start with the quoted key "path" are used. Nested keys
        // and braces are skipped, since the file is scanned line by line and not as a tree.
        if (line.size() <= 5 || !line.starts_with("\"path\"")) continue;
        line.remove_prefix(6);
        const std::size_t open = line.find('"');
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) continue;
        // The value is the text between the next two quotes after the key; a quote escaped inside
        // it is not recognised.
        const std::string_view raw = line.substr(open + 1, close - open - 1);
        std::string value;
        value.reserve(raw.size());
        // Each doubled backslash is collapsed to one. For example the raw value D:\\Games\\Steam
        // becomes D:\Games\Steam, while a single backslash is kept.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            value += raw[i];
            if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') ++i;
        }
        const fs::path folder(value);
        bool known = false;
        // Duplicates are found with same_path, so "/mnt/lib/" and "/mnt/lib" count as one folder.
        for (const auto& existing : list)
            if (same_path(existing, folder)) {
                known = true;
                break;
            }
        if (!known) list.push_back(folder);
    }
    return list;
}

std::optional<std::string> acf_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The line is split at up to four double quotes. For the line "StateFlags" "4"
        // (tab-separated), the pieces are the leading whitespace, StateFlags, the gap, and 4.
        // pieces[1] is the key and pieces[3] the value. Escapes are not decoded.
        std::string_view pieces[4];
        std::size_t count = 0;
        std::string_view cur = line;
        // count is raised before the npos test, so a fourth piece is stored even when its closing
        // quote is missing, and it then runs to the end of the line.
        while (count < 4) {
            const std::size_t q = cur.find('"');
            pieces[count++] = cur.substr(0, q);
            if (q == std::string_view::npos) break;
            cur.remove_prefix(q + 1);
        }
        // Lines with fewer than three quotes never reach count 4 and are passed over. The first
        // matching line wins.
        if (count >= 4 && equals_ascii_nocase(pieces[1], key)) return std::string(pieces[3]);
    }
    return std::nullopt;
}

bool steam_app_installed(const std::vector<fs::path>& libraries, std::uint32_t app_id) {
    // For app 440 the file looked for is appmanifest_440.acf in each library's steamapps folder.
    const std::string file = "appmanifest_" + std::to_string(app_id) + ".acf";
    for (const auto& library : libraries) {
        const fs::path steamapps = library / "steamapps";
        const auto text = read_strict_utf8(steamapps / file, kAppManifestMaxBytes);
        if (!text) continue;
        const auto flags_text = acf_value(*text, "StateFlags");
        const auto flags = flags_text ? parse_decimal_u32(*flags_text) : std::nullopt;
        // A missing or non-numeric StateFlags counts as not installed. "4" or "1030" has the 4 bit
        // set; "1026" does not.
        const bool installed = flags && (*flags & 4u) != 0;
        const auto dir = acf_value(*text, "installdir");
        // The flag alone is not enough: installdir must pass safe_install_dir and name an existing
        // folder under steamapps/common.
        if (installed && dir && safe_install_dir(*dir) && is_existing_folder(steamapps / "common" / *dir))
            return true;
    }
    return false;
}

}  // namespace zarvel::game_detection
