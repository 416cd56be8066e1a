#pragma once
// The Steam install index: every app manifest of every Steam library, keyed by install folder, so
// that a running process can be traced to its Steam app with one lookup.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zarvel::game_detection {

namespace fs = std::filesystem;

struct SteamInstall {
    std::string library_root;  // normalised library folder with a trailing backslash
    std::uint32_t app_id = 0;  // never 0
    bool operator==(const SteamInstall&) const = default;
};

struct SteamIndex {
    // Trimmed, lower-cased install folder name → every manifest with it, in scan order.
    std::unordered_map<std::string, std::vector<SteamInstall>> by_install_dir;
    // App id → cleaned name; the first manifest that names an app wins.
    std::unordered_map<std::uint32_t, std::string> names;
    // Keys of unknown install folders that already caused an early rebuild.
    std::unordered_set<std::string> unknown_dirs;
    // Apps that are Steam's own tools (compatibility layers, runtimes, redistributables), not games.
    std::unordered_set<std::uint32_t> tool_apps;
    std::chrono::steady_clock::time_point built_at{};
};

inline constexpr std::uint64_t kSteamLibraryListMaxBytes = 1'048'576;

// The fixed budgets of one scan.
struct SteamScanLimits {
    std::size_t libraries = 64;
    std::size_t listing_entries = 20'000;  // per folder listed
    std::size_t manifests = 5'000;         // in all
    std::uint64_t manifest_bytes = 262'144;
};

// The values of "appid", "installdir" and "name" at nesting depth 1 (keys ignore ASCII case; the
// last pair of a key wins).
struct AppManifestValues {
    std::optional<std::string> appid;
    std::optional<std::string> installdir;
    std::optional<std::string> name;
};
AppManifestValues read_app_manifest_values(std::string_view text);

// True for Steam's own compatibility tools, runtimes and redistributables, which Steam installs as
// apps: known app ids, and the names those tools carry.
bool is_steam_tool_app(std::uint32_t app_id, std::string_view name, std::string_view install_dir);

// Finds the Steam root and scans its libraries; an empty index when there is no Steam.
SteamIndex build_steam_index();
// The libraries of a root (the root alone when its library list is over 1 MiB), then the scan.
SteamIndex build_steam_index_for_root(const fs::path& root);
SteamIndex scan_steam_manifests(const std::vector<fs::path>& libraries, const SteamScanLimits& limits = {});

// Splits a normalised image path at its first "\steamapps\common\": the library root (up to and
// including the backslash before "steamapps") and the install folder name after it.
std::optional<std::pair<std::string, std::string>> split_steam_install_path(std::string_view image_path);

// For a path inside a Steam install folder that the index does not know: library root followed by
// the folder name.
std::optional<std::string> unknown_steam_install_key(const SteamIndex& index, std::string_view image_path);

// The activity cache's refresh rule: rebuild when there is no index or it is 300 s old; otherwise
// rebuild at once when some image path lies in an install folder the index lacks and whose key has
// not caused a rebuild yet (the rebuilt index carries the enlarged set of such keys). Returns true
// when it rebuilt.
using SteamIndexBuilder = std::function<SteamIndex()>;
bool refresh_steam_index(std::optional<SteamIndex>& index, const std::vector<std::string_view>& image_paths,
                         std::chrono::steady_clock::time_point now,
                         const SteamIndexBuilder& build = build_steam_index);

// Whole seconds of age over 299 (also for an index built in the future of now, which is never stale).
bool index_is_stale(std::chrono::steady_clock::time_point built_at,
                    std::chrono::steady_clock::time_point now);

}  // namespace zarvel::game_detection
