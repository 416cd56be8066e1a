#pragma once
// The activity scan: what the user runs right now (Steam, Epic and detectable games, the game the
// Steam client reports, the Minecraft window) with an icon for each, and the watcher thread that
// reports a scan whenever that picture changes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "desktop/src/game_detection/activity_entries.hpp"
#include "desktop/src/game_detection/detectables.hpp"
#include "desktop/src/game_detection/epic_index.hpp"
#include "desktop/src/game_detection/steam_index.hpp"

namespace zarvel::activity_detect {

namespace gd = game_detection;

struct ForegroundInfo {
    std::optional<std::uint32_t> pid;
    bool glfw_class = false;       // a GLFW window (the Minecraft window's kind)
    bool title_minecraft = false;  // its title is at least 9 bytes and begins with "Minecraft"
};

struct ProcessDetails {
    std::optional<std::string> image_path;      // as the system reports it
    std::optional<std::filesystem::path> file;  // where this process can open that image
    std::optional<std::uint64_t> started_ms;
};

// Everything a scan asks of the system; tests give their own.
class ScanPlatform {
public:
    virtual ~ScanPlatform() = default;
    virtual std::vector<std::pair<std::uint32_t, std::string>> list_processes() = 0;
    virtual ProcessDetails query_process(std::uint32_t pid) = 0;
    virtual std::optional<std::uint32_t> running_app_id() = 0;
    virtual ForegroundInfo foreground() = 0;
    virtual std::optional<std::uint32_t> minecraft_window() = 0;
    // PNG bytes.
    virtual std::optional<std::string> exe_icon(const std::filesystem::path& file,
                                                const std::string& image_path) = 0;
    virtual std::optional<std::string> window_icon(std::uint32_t window) = 0;
    virtual gd::SteamIndex build_steam_index() = 0;
    virtual std::vector<gd::EpicRecord> build_epic_index() = 0;
    virtual std::uint64_t now_ms() = 0;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    virtual std::string own_exe_name() = 0;
    virtual std::uint32_t own_pid() = 0;
    virtual std::string windows_folder() = 0;
};

inline constexpr std::size_t kIconCacheMax = 256;

struct CachedProcess {
    gd::RunningProcess process;
    std::optional<std::filesystem::path> file;
};

struct ActivityCache {
    std::optional<std::vector<gd::EpicRecord>> epic;
    std::chrono::steady_clock::time_point epic_built_at{};
    std::optional<gd::SteamIndex> steam;
    std::unordered_map<std::uint32_t, CachedProcess> processes;
    gd::FirstSeenMap first_seen;
    std::unordered_map<std::string, std::string> icons;  // icon-cache key → base64 PNG
};

struct ActivityScan {
    std::vector<gd::ActivityEntry> running;
    std::map<std::string, std::string> icons;  // icon key → base64 PNG
};

// One scan over a cache, under the caller's lock of it.
ActivityScan scan_activity(ActivityCache& cache, ScanPlatform& platform,
                           const gd::DetectablesStore& detectables);
// One scan of this session, under the process-wide cache's lock.
ActivityScan scan_activity();
ScanPlatform& session_platform();

// {running: [...], icons: {...}}
json::Json to_json(const ActivityScan& scan);

using EntrySummary = std::tuple<std::string, std::string, std::optional<std::string>,
                                std::optional<std::string>, std::optional<std::uint32_t>, bool>;
struct ActivitySignature {
    std::vector<EntrySummary>
        entries;  // (source, exe, catalogId, epicAppName, steamAppId, foreground), sorted
    std::vector<std::string> icon_keys;  // sorted
    bool operator==(const ActivitySignature&) const = default;
};
ActivitySignature signature_of(const ActivityScan& scan);

inline std::atomic<std::uint64_t> activity_watch_generation{0};

using EmitEvent = std::function<void(const std::string& event, const json::Json& payload)>;
struct WatchTiming {
    int steps = 10;
    std::chrono::milliseconds step{500};
};
void activity_watch_loop(std::uint64_t generation, const std::function<ActivityScan()>& scan,
                         const EmitEvent& emit, WatchTiming timing = {});
void activity_watch(bool enable, std::function<ActivityScan()> scan, EmitEvent emit, WatchTiming timing = {});

}  // namespace zarvel::activity_detect
