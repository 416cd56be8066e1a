/*
 * Indexes installed Steam apps by install folder. It locates Steam, lists its libraries, reads
 * each appmanifest_*.acf under steamapps within byte, listing and count budgets, and files each
 * app id under its lower-cased install folder. Manifest text is reduced to three top-level values
 * by a small depth tracker over VDF tokens. refresh_steam_index decides when a held index is
 * rebuilt: by age, or because a running image lies in a Steam install folder the index lacks.
 */
#include "desktop/src/game_detection/steam_index.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/text.hpp"
#include "common/unicode_case.hpp"
#include "desktop/src/game_detection/launcher_files.hpp"
#include "desktop/src/game_detection/names.hpp"
#include "desktop/src/game_detection/path_rules.hpp"
#include "desktop/src/game_detection/steam_library.hpp"
#include "desktop/src/game_detection/vdf_tokens.hpp"

namespace zarvel::game_detection {

// Strings alternate key then value, and any brace clears a pending key, so a key opening a block
// is never paired. "AppState" { "appid" "570" } yields appid "570" at depth 1; values at depth 2
// are ignored. Stray closing braces never take depth below 0.
AppManifestValues read_app_manifest_values(std::string_view text) {
    AppManifestValues values;
    int depth = 0;
    std::optional<std::string> pending;
    for_each_vdf_token(text, [&](VdfToken kind, std::string& s) {
        switch (kind) {
            case VdfToken::open:
                pending.reset();
                ++depth;
                break;
            case VdfToken::close:
                pending.reset();
                if (depth > 0) --depth;
                break;
            case VdfToken::string:
                if (!pending) {
                    pending = std::move(s);
                    break;
                }
                if (depth == 1) {
                    if (equals_ascii_nocase(*pending, "appid"))
                        values.appid = std::move(s);
                    else if (equals_ascii_nocase(*pending, "installdir"))
                        values.installdir = std::move(s);
                    else if (equals_ascii_nocase(*pending, "name"))
                        values.name = std::move(s);
                }
                pending.reset();
                break;
        }
    });
    return values;
}

bool is_steam_tool_app(std::uint32_t app_id, std::string_view name, std::string_view install_dir) {
    // Steam's Linux runtimes, the Proton releases, their anti-cheat runtimes and the shared
    // redistributables. The name rules catch releases this table does not list.
    static constexpr std::array<std::uint32_t, 18> kToolApps = {
        228980,   // Steamworks Common Redistributables
        1070560,  // Steam Linux Runtime
        1391110,  // Steam Linux Runtime - Soldier
        1628350,  // Steam Linux Runtime - Sniper
        1493710,  // Proton Experimental
        2180100,  // Proton Hotfix
        1826330,  // Proton EasyAntiCheat Runtime
        1161040,  // Proton BattlEye Runtime
        858280,  961940,  1054830, 1113280, 1245040,
        1420170, 1580130, 1887720, 2348590, 2805730,  // Proton x.y
    };
    if (std::find(kToolApps.begin(), kToolApps.end(), app_id) != kToolApps.end()) return true;

    // Requires "proton " followed by a digit: "proton 8.0" matches, "proton next" does not and has
    // its own rule.
    auto proton_release = [](std::string_view s) {
        return s.size() > 7 && s.starts_with("proton ") && s[7] >= '0' && s[7] <= '9';
    };
    const std::string n = ascii_lower(trim_unicode(name));
    if (proton_release(n) || n == "proton experimental" || n == "proton hotfix" || n == "proton next" ||
        n == "proton easyanticheat runtime" || n == "proton battleye runtime" ||
        n.starts_with("steam linux runtime") || n == "steamworks common redistributables")
        return true;
    // The folder is checked separately, so a manifest with no usable name is still caught by its
    // install folder.
    const std::string d = ascii_lower(trim_unicode(install_dir));
    return proton_release(d) || d == "proton - experimental" || d == "proton hotfix" ||
           d.starts_with("steamlinuxruntime") || d == "steamworks shared";
}

namespace {

std::string library_root_key(const fs::path& library) {
    std::string key = normalize_path(utf8_lossy(library.native()));
    // The trailing backslash makes the key end like the root half of split_steam_install_path.
    if (key.empty() || key.back() != '\\') key += '\\';
    return key;
}

// Accepts a single folder name only: no separators, not "." or "..", at most 260 code points.
bool acceptable_install_dir(std::string_view dir) {
    return !dir.empty() && count_code_points(dir) <= 260 && dir.find('/') == std::string_view::npos &&
           dir.find('\\') == std::string_view::npos && dir != "." && dir != "..";
}

}  // namespace

SteamIndex scan_steam_manifests(const std::vector<fs::path>& libraries, const SteamScanLimits& limits) {
    SteamIndex index;
    std::size_t manifests = 0;
    bool out_of_manifests = false;
    // Libraries past the limit are ignored. The manifest budget spans all libraries, and once it
    // runs out the walk stops and the outer loop ends.
    const std::size_t count = std::min(libraries.size(), limits.libraries);
    for (std::size_t k = 0; k < count && !out_of_manifests; ++k) {
        const fs::path& library = libraries[k];
        const std::string root_key = library_root_key(library);
        // The listing budget is reset for each library.
        std::size_t budget = limits.listing_entries;
        walk_folder(library / "steamapps", budget, [&](const fs::path& entry, std::string_view file_name) {
            const std::string lower = ascii_lower(file_name);
            // Names are matched ignoring ASCII case.
            if (lower.size() < 12 || !lower.starts_with("appmanifest_") || !lower.ends_with(".acf"))
                return true;
            // The count rises before reading, so unreadable manifests still use up the budget.
            if (manifests >= limits.manifests) {
                out_of_manifests = true;
                return false;
            }
            ++manifests;
            const auto text = read_text_file_limited(entry, limits.manifest_bytes);
            if (!text) return true;
            const AppManifestValues values = read_app_manifest_values(*text);
            if (!values.appid || !values.installdir) return true;
            const auto app_id = parse_decimal_u32(trim_unicode(*values.appid));
            // A non-decimal or zero id is skipped, which keeps the nonzero app_id rule of
            // SteamInstall.
            if (!app_id || *app_id == 0) return true;
            const std::string_view dir = trim_unicode(*values.installdir);
            if (!acceptable_install_dir(dir)) return true;

            std::string name;
            if (values.name) name = clean_name(*values.name);
            // try_emplace keeps the first name seen for an app; the tool test uses the cleaned
            // name.
            if (!name.empty()) index.names.try_emplace(*app_id, name);
            if (is_steam_tool_app(*app_id, name, dir)) index.tool_apps.insert(*app_id);
            // Keys are Unicode lower-cased; the same folder in two libraries gives two entries in
            // scan order.
            index.by_install_dir[unicode_lower(dir)].push_back(SteamInstall{root_key, *app_id});
            return true;
        });
    }
    index.built_at = std::chrono::steady_clock::now();
    return index;
}

SteamIndex build_steam_index_for_root(const fs::path& root) {
    std::error_code ec;
    const fs::path list = root / "steamapps" / "libraryfolders.vdf";
    const std::uintmax_t size = fs::file_size(list, ec);
    // A list over the limit leaves only the root to scan; a size error falls through to reading
    // the list.
    if (!ec && size > kSteamLibraryListMaxBytes) return scan_steam_manifests({root});
    return scan_steam_manifests(steam_library_folders(root));
}

SteamIndex build_steam_index() {
    const auto root = find_steam_root();
    if (!root) {
        // The empty index is still stamped, so it is rebuilt only once stale.
        SteamIndex empty;
        empty.built_at = std::chrono::steady_clock::now();
        return empty;
    }
    return build_steam_index_for_root(*root);
}

// "c:\lib\steamapps\common\foo\foo.exe" splits into ("c:\lib\", "foo"). A path ending at the
// folder, with no backslash after it, gives none.
std::optional<std::pair<std::string, std::string>> split_steam_install_path(std::string_view image_path) {
    static constexpr std::string_view kMarker = "\\steamapps\\common\\";
    const std::size_t at = image_path.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view after = image_path.substr(at + kMarker.size());
    const std::size_t slash = after.find('\\');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return std::pair{std::string(image_path.substr(0, at + 1)), std::string(after.substr(0, slash))};
}

std::optional<std::string> unknown_steam_install_key(const SteamIndex& index, std::string_view image_path) {
    auto split = split_steam_install_path(image_path);
    if (!split) return std::nullopt;
    // The folder name is looked up as it appears in the path, while index keys are lower-cased.
    if (index.by_install_dir.contains(split->second)) return std::nullopt;
    return split->first + split->second;
}

bool index_is_stale(std::chrono::steady_clock::time_point built_at,
                    std::chrono::steady_clock::time_point now) {
    // A clock reading before built_at counts as fresh. At 300 s the index is stale, since 300 >
    // 299; at 299.9 s the count truncates to 299 and it is not.
    if (now < built_at) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - built_at).count() > 299;
}

bool refresh_steam_index(std::optional<SteamIndex>& index, const std::vector<std::string_view>& image_paths,
                         std::chrono::steady_clock::time_point now, const SteamIndexBuilder& build) {
    if (!index || index_is_stale(index->built_at, now)) {
        index = build();
        // A full rebuild forgets earlier unknown folders.
        index->unknown_dirs.clear();
        return true;
    }
    std::unordered_set<std::string> fresh;
    // Only keys not yet recorded count, so a folder still unknown after a rebuild triggers at most
    // one early rebuild until the next age rebuild.
    for (std::string_view path : image_paths)
        if (auto key = unknown_steam_install_key(*index, path); key && !index->unknown_dirs.contains(*key))
            fresh.insert(std::move(*key));
    if (fresh.empty()) return false;
    // build() returns a new index, so the set is moved out first and put back afterwards.
    std::unordered_set<std::string> dirs = std::move(index->unknown_dirs);
    dirs.merge(fresh);
    index = build();
    index->unknown_dirs = std::move(dirs);
    return true;
}

}  // namespace zarvel::game_detection
