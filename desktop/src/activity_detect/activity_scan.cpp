/*
 * Builds one snapshot of what is running, with icons, and watches for changes to it. scan_activity
 * lists processes and reuses cached per-pid details while a pid keeps the same lowercased name. It
 * refreshes the Steam and Epic indexes and decides whether the foreground window is Minecraft. It
 * then hands everything to build_activity_entries and attaches base64 PNG icons through a cache
 * keyed by image path. The parameterless overload serialises use of one process-wide cache behind
 * a mutex. activity_watch bumps a shared generation counter, which ends any older watcher loop,
 * and can start a detached loop that emits an event only when the sorted signature of a scan
 * changes.
 */
#include "desktop/src/activity_detect/activity_scan.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "common/base64.hpp"
#include "common/thread.hpp"
#include "common/unicode_case.hpp"
#include "desktop/src/game_detection/path_rules.hpp"

namespace zarvel::activity_detect {

namespace {

// Used as both the icon key and the cache key for every window-sourced entry, so they share one
// cache slot.
constexpr const char* kMinecraftIconKey = "window:minecraft";

// Accepts Windows and bare executable names; it is only used to test whether the foreground pid is
// a Java process.
bool is_java_name(std::string_view name) {
    return name == "java.exe" || name == "javaw.exe" || name == "java" || name == "javaw";
}

}  // namespace

ActivityScan scan_activity(ActivityCache& cache, ScanPlatform& platform,
                           const gd::DetectablesStore& detectables) {
    const std::uint64_t now_ms = platform.now_ms();

    // Processes, each queried once while its id keeps its name.
    std::vector<gd::RunningProcess> processes;
    // Kept parallel to `processes`: index k of both describes the same process, which the icon
    // lookup below relies on.
    std::vector<std::optional<std::filesystem::path>> files;
    std::unordered_set<std::uint32_t> live;
    for (auto& [pid, raw_name] : platform.list_processes()) {
        // Skipped entries are neither cached nor marked live, so any cache entry under such a pid
        // is erased below.
        if (pid == 0 || raw_name.empty()) continue;
        std::string name = unicode_lower(gd::utf8_lossy(raw_name));
        live.insert(pid);
        auto it = cache.processes.find(pid);
        // Re-queries when the pid is new or now carries a different name. For example, pid 1234
        // cached as "steam.exe" but now listed as "game.exe" is queried again and replaced.
        if (it == cache.processes.end() || it->second.process.name != name) {
            ProcessDetails details = platform.query_process(pid);
            CachedProcess fresh;
            fresh.process.name = std::move(name);
            if (details.image_path) fresh.process.image_path = gd::normalize_path(*details.image_path);
            // An unknown start time falls back to this scan's time.
            fresh.process.started_ms = details.started_ms.value_or(now_ms);
            fresh.process.pid = pid;
            fresh.file = std::move(details.file);
            it = cache.processes.insert_or_assign(pid, std::move(fresh)).first;
        }
        processes.push_back(it->second.process);
        files.push_back(it->second.file);
    }
    // Drops details of pids not listed this time, so the cache only holds live processes.
    std::erase_if(cache.processes, [&](const auto& item) { return !live.contains(item.first); });

    // The launcher indexes.
    const auto steady_now = platform.steady_now();
    std::vector<std::string_view> image_paths;
    for (const auto& p : processes)
        if (p.image_path) image_paths.push_back(*p.image_path);
    // refresh_steam_index decides whether the builder runs; the builder stamps the new index with
    // this scan's steady time.
    gd::refresh_steam_index(cache.steam, image_paths, steady_now, [&] {
        gd::SteamIndex index = platform.build_steam_index();
        index.built_at = steady_now;
        return index;
    });
    // The Epic index is built on the first scan and rebuilt once index_is_stale judges its build
    // time too old.
    if (!cache.epic || gd::index_is_stale(cache.epic_built_at, steady_now)) {
        cache.epic = platform.build_epic_index();
        cache.epic_built_at = steady_now;
    }

    const ForegroundInfo fg = platform.foreground();
    bool foreground_is_minecraft = false;
    // Minecraft counts as foreground only for a GLFW window whose title starts with "Minecraft" or
    // whose pid belongs to a listed Java process.
    if (fg.glfw_class) {
        foreground_is_minecraft =
            fg.title_minecraft ||
            (fg.pid && std::any_of(processes.begin(), processes.end(), [&](const gd::RunningProcess& p) {
                 return p.pid == *fg.pid && is_java_name(p.name);
             }));
    }

    ActivityScan scan;
    {
        // `read` lives until the block ends, which covers every use of `context` below.
        const auto read = detectables.read();
        const auto running_app = platform.running_app_id();
        const bool minecraft_window = platform.minecraft_window().has_value();
        const std::string own_exe = platform.own_exe_name();
        const std::string windows_folder = platform.windows_folder();
        const gd::ScanContext context{
            running_app, fg.pid,         *cache.steam,       *cache.epic,      read.map(),
            own_exe,     windows_folder, platform.own_pid(), minecraft_window, foreground_is_minecraft};
        // cache.first_seen is passed in by reference to the cache member, so it carries over from
        // one scan to the next.
        scan.running = gd::build_activity_entries(processes, context, cache.first_seen, now_ms);

        for (const auto& entry : scan.running) {
            std::string icon_key;
            std::string cache_key;
            std::optional<std::filesystem::path> file;
            std::string image_path;
            // Other entries are keyed by exe name in the result but cached by image path. With
            // several processes of one name, the first listed one supplies the path and file.
            if (entry.source == "window") {
                icon_key = cache_key = kMinecraftIconKey;
            } else {
                const auto it =
                    std::find_if(processes.begin(), processes.end(),
                                 [&](const gd::RunningProcess& p) { return p.name == entry.exe; });
                // An entry with no matching listed process, or no image path, gets no icon.
                if (it == processes.end() || !it->image_path) continue;
                icon_key = entry.exe;
                cache_key = *it->image_path;
                // The iterator's distance from begin() is the index into the parallel `files`
                // vector.
                file = files[static_cast<std::size_t>(it - processes.begin())];
                image_path = *it->image_path;
            }
            // A cache hit needs no platform call at all.
            if (const auto hit = cache.icons.find(cache_key); hit != cache.icons.end()) {
                scan.icons[icon_key] = hit->second;
                continue;
            }
            std::optional<std::string> png;
            if (entry.source == "window") {
                // The window is looked up again because the earlier call only tested whether one
                // exists.
                if (const auto window = platform.minecraft_window()) png = platform.window_icon(*window);
            } else if (file) {
                png = platform.exe_icon(*file, image_path);
            }
            // Failures are not cached, so the icon is tried again on the next scan.
            if (!png) continue;
            std::string text = base64_encode(std::string_view(*png));
            // A full cache is emptied whole: the insert after 256 entries starts from an empty
            // map.
            if (cache.icons.size() >= kIconCacheMax) cache.icons.clear();
            cache.icons[cache_key] = text;
            scan.icons[icon_key] = std::move(text);
        }
    }
    return scan;
}

namespace {

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
ActivityCache& process_cache() {
    static ActivityCache cache;
    return cache;
}

}  // namespace

ActivityScan scan_activity() {
    // The lock is held for the whole scan, so concurrent callers run one after another over the
    // shared cache.
    std::lock_guard lock(cache_mutex());
    return scan_activity(process_cache(), session_platform(), gd::detectables_store());
}

json::Json to_json(const ActivityScan& scan) {
    json::Json running = json::Json::array();
    for (const auto& e : scan.running) running.push_back(gd::to_json(e));
    json::Json icons = json::Json::object();
    for (const auto& [key, text] : scan.icons) icons[key] = text;
    json::Json out = json::Json::object();
    out["running"] = std::move(running);
    out["icons"] = std::move(icons);
    return out;
}

// Keeps only identity fields and icon keys. Icon bytes and start times are left out, so their
// changes alone never cause an emit. Sorting makes the order of entries irrelevant.
ActivitySignature signature_of(const ActivityScan& scan) {
    ActivitySignature s;
    for (const auto& e : scan.running)
        s.entries.emplace_back(e.source, e.exe, e.catalog_id, e.epic_app_name, e.steam_app_id, e.foreground);
    std::sort(s.entries.begin(), s.entries.end());
    for (const auto& [key, text] : scan.icons) s.icon_keys.push_back(key);
    std::sort(s.icon_keys.begin(), s.icon_keys.end());
    return s;
}

void activity_watch_loop(std::uint64_t generation, const std::function<ActivityScan()>& scan,
                         const EmitEvent& emit, WatchTiming timing) {
    std::optional<ActivitySignature> previous;
    while (activity_watch_generation.load() == generation) {
        ActivityScan result = scan();
        // A scan can take long; checking again stops a superseded loop from emitting a stale
        // result.
        if (activity_watch_generation.load() != generation) return;
        ActivitySignature now = signature_of(result);
        // The first scan of a loop always emits.
        if (!previous || now != *previous) {
            emit("zarvel-activity-scan", to_json(result));
            previous = std::move(now);
        }
        // Sleeping in short steps lets a cancel be noticed within one step. With the defaults, 10
        // × 500 ms gives 5 s between scans and at most 500 ms before a cancel is seen.
        for (int k = 0; k < timing.steps; ++k) {
            if (activity_watch_generation.load() != generation) return;
            std::this_thread::sleep_for(timing.step);
        }
    }
}

void activity_watch(bool enable, std::function<ActivityScan()> scan, EmitEvent emit, WatchTiming timing) {
    // fetch_add returns the old value, so +1 is this call's generation. If the counter was 4, this
    // call owns 5 and any loop holding 4 exits. A disabling call still bumps the counter, which is
    // how it stops the watcher.
    const std::uint64_t generation = activity_watch_generation.fetch_add(1) + 1;
    if (!enable) return;
    try {
        // Everything is captured by value, and the thread is detached, so it outlives this call.
        std::thread([generation, scan = std::move(scan), emit = std::move(emit), timing] {
            set_current_thread_name("zarvel-activity-watcher");
            activity_watch_loop(generation, scan, emit, timing);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "activity-watch: failed to spawn watcher thread: %s\n", e.what());
    }
}

}  // namespace zarvel::activity_detect
