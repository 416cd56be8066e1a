#pragma once
// Turns one process snapshot into what the user runs: Steam, Epic and detectable games, the game
// the Steam client reports and a Minecraft window, launcher companions filtered out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

#include "desktop/src/game_detection/detectables.hpp"
#include "desktop/src/game_detection/epic_index.hpp"
#include "desktop/src/game_detection/steam_index.hpp"

namespace zarvel::game_detection {

struct RunningProcess {
    std::string name;                       // executable file name, fully lower-cased
    std::optional<std::string> image_path;  // normalize_path of the image path
    std::uint64_t started_ms = 0;           // creation time, else the scan time that first saw it
    std::uint32_t pid = 0;
};

struct ScanContext {
    std::optional<std::uint32_t> running_steam_app_id;
    std::optional<std::uint32_t> foreground_pid;
    const SteamIndex& steam;
    const std::vector<EpicRecord>& epic;
    const DetectablesMap& detectables;
    std::string_view own_exe_name;
    std::string_view windows_folder;
    std::uint32_t own_pid = 0;
    bool minecraft_window = false;
    bool foreground_is_minecraft = false;
};

struct ActivityEntry {
    std::string source;  // "steam", "epic", "exe" or "window"
    std::optional<std::string> catalog_id;
    std::optional<std::uint32_t> steam_app_id;
    std::optional<std::string> epic_app_name;
    std::optional<std::string> name_hint;
    std::string exe;
    bool foreground = false;
    std::uint64_t started_at_ms = 0;
    bool operator==(const ActivityEntry&) const = default;
};

// Entry key → first-seen time of the current unbroken run of scans that produced it.
using FirstSeenMap = std::unordered_map<std::string, std::uint64_t>;

// Apps that never make an entry: the redistributables, the VR runtime and a wallpaper program.
bool is_ignored_steam_app(std::uint32_t app_id);

bool is_excluded_process(std::string_view name, const std::optional<std::string>& image_path,
                         std::string_view own_exe_name, std::string_view windows_folder);

std::uint64_t first_seen_at(FirstSeenMap& first_seen, std::unordered_set<std::string>& seen,
                            const std::string& key, std::uint64_t now_ms);

struct Representative {
    const RunningProcess* process = nullptr;
    std::optional<std::string> catalog_id;
};
Representative pick_representative(const std::vector<const RunningProcess*>& group,
                                   const ScanContext& context,
                                   const std::optional<std::string>& preferred_name);

std::vector<ActivityEntry> build_activity_entries(const std::vector<RunningProcess>& processes,
                                                  const ScanContext& context, FirstSeenMap& first_seen,
                                                  std::uint64_t now_ms);

// {source, catalogId, steamAppId, epicAppName, nameHint, exe, foreground, startedAtMs}, absent
// values as null.
json::Json to_json(const ActivityEntry& entry);

}  // namespace zarvel::game_detection
