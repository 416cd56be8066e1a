/*
 * Builds the list of running activities from one process snapshot. Processes that are excluded or
 * are this program are dropped. Each remaining process joins at most one group: a Steam app
 * resolved from its install folder, else the first Epic record whose install location prefixes its
 * path, else a detectable matched by name. Each group becomes one entry whose exe comes from
 * pick_representative, and the app the Steam client reports and a Minecraft window can add entries
 * without processes. The caller-owned FirstSeenMap carries first-seen times across calls and is
 * pruned to this call's keys before the display sort.
 */
#include "desktop/src/game_detection/activity_entries.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace zarvel::game_detection {

namespace {

// The launchers, their helpers and crash reporters. The names without ".exe" are the native Linux
// Steam client and its web helper.
constexpr std::array<std::string_view, 14> kExcludedNames = {
    "steam.exe",
    "steamservice.exe",
    "steamwebhelper.exe",
    "steamerrorreporter.exe",
    "steamerrorreporter64.exe",
    "gameoverlayui.exe",
    "gameoverlayui64.exe",
    "epicgameslauncher.exe",
    "epicwebhelper.exe",
    "crashreportclient.exe",
    "unitycrashhandler32.exe",
    "unitycrashhandler64.exe",
    "steam",
    "steamwebhelper",
};
// Matched as prefixes, so any executable whose name begins with one of these strings is dropped,
// whatever follows.
constexpr std::array<std::string_view, 2> kExcludedPrefixes = {"easyanticheat", "beservice"};

// Checked before exclusion in build_activity_entries, so the client is seen as running even though
// kExcludedNames drops both of these names.
bool is_steam_client(std::string_view name) {
    return name == "steam.exe" || name == "steam";
}

using Group = std::vector<const RunningProcess*>;

// False whenever no foreground pid is known.
bool group_in_foreground(const Group& group, const ScanContext& context) {
    if (!context.foreground_pid) return false;
    return std::any_of(group.begin(), group.end(),
                       [&](const RunningProcess* p) { return p->pid == *context.foreground_pid; });
}

// Requires a non-empty group; build_activity_entries creates groups only by push_back, so each of
// its groups holds at least one process.
std::uint64_t earliest_start(const Group& group) {
    std::uint64_t t = group.front()->started_ms;
    for (const RunningProcess* p : group) t = std::min(t, p->started_ms);
    return t;
}

std::optional<std::string> steam_name_hint(const SteamIndex& index, std::uint32_t app_id) {
    const auto it = index.names.find(app_id);
    if (it == index.names.end()) return std::nullopt;
    return it->second;
}

// Drops both the fixed ignored ids and any app the index lists as a tool; used for grouped
// processes and for the app the client reports.
bool ignored_or_tool(const SteamIndex& index, std::uint32_t app_id) {
    return is_ignored_steam_app(app_id) || index.tool_apps.contains(app_id);
}

// The Steam app that a process's install folder resolves to: the install of the process's own
// library when the index has one, else the first install the index lists for the folder name.
std::optional<std::uint32_t> steam_app_of(const SteamIndex& index, const std::string& image_path) {
    // Gives nothing when the index is empty, the path does not split into a library root and an
    // install folder, or no install uses that folder name. If two libraries each hold a folder
    // named "game", a process under the second root resolves to the second library's app, and a
    // root matching neither resolves to the first listed.
    if (index.by_install_dir.empty()) return std::nullopt;
    const auto split = split_steam_install_path(image_path);
    if (!split) return std::nullopt;
    const auto it = index.by_install_dir.find(split->second);
    if (it == index.by_install_dir.end() || it->second.empty()) return std::nullopt;
    for (const SteamInstall& install : it->second)
        if (install.library_root == split->first) return install.app_id;
    return it->second.front().app_id;
}

}  // namespace

// Three fixed app ids, compared exactly.
bool is_ignored_steam_app(std::uint32_t app_id) {
    return app_id == 228980 || app_id == 250820 || app_id == 431960;
}

bool is_excluded_process(std::string_view name, const std::optional<std::string>& image_path,
                         std::string_view own_exe_name, std::string_view windows_folder) {
    // Compares exactly, so names must already be lower case, as RunningProcess::name is.
    for (std::string_view n : kExcludedNames)
        if (name.size() == n.size() && name == n) return true;
    for (std::string_view p : kExcludedPrefixes)
        if (name.size() >= p.size() && name.starts_with(p)) return true;
    // An empty own_exe_name or windows_folder turns its test off; without the emptiness check,
    // starts_with on an empty folder would be true for every path.
    if (!own_exe_name.empty() && name == own_exe_name) return true;
    if (image_path && !windows_folder.empty() && std::string_view(*image_path).starts_with(windows_folder))
        return true;
    return false;
}

// Marks the key as seen in this scan and returns its stored time, inserting now_ms only on the
// first sighting. A key first seen at 1000 and again at 5000 keeps returning 1000 for as long as
// it appears in consecutive scans.
std::uint64_t first_seen_at(FirstSeenMap& first_seen, std::unordered_set<std::string>& seen,
                            const std::string& key, std::uint64_t now_ms) {
    const auto [it, inserted] = first_seen.try_emplace(key, now_ms);
    seen.insert(key);
    return it->second;
}

// Sorts a copy of the group by foreground process first, then the preferred name, then the
// earliest start, then the lowest pid, so the choice is deterministic. The catalogue id comes from
// the first process in that order whose name is a detectable, which need not be the chosen process
// itself.
Representative pick_representative(const Group& group, const ScanContext& context,
                                   const std::optional<std::string>& preferred_name) {
    Group order = group;
    if (order.size() > 1) {
        std::stable_sort(order.begin(), order.end(), [&](const RunningProcess* a, const RunningProcess* b) {
            if (context.foreground_pid) {
                const bool fa = a->pid == *context.foreground_pid, fb = b->pid == *context.foreground_pid;
                if (fa != fb) return fa;
            }
            if (preferred_name) {
                const bool pa = a->name == *preferred_name, pb = b->name == *preferred_name;
                if (pa != pb) return pa;
            }
            if (a->started_ms != b->started_ms) return a->started_ms < b->started_ms;
            return a->pid < b->pid;
        });
    }
    // order.front() relies on the group being non-empty.
    Representative rep{order.front(), std::nullopt};
    if (!context.detectables.empty())
        for (const RunningProcess* p : order)
            if (const auto it = context.detectables.find(p->name); it != context.detectables.end()) {
                rep.catalog_id = it->second;
                break;
            }
    return rep;
}

std::vector<ActivityEntry> build_activity_entries(const std::vector<RunningProcess>& processes,
                                                  const ScanContext& context, FirstSeenMap& first_seen,
                                                  std::uint64_t now_ms) {
    // 1. The Steam client counts even when it is this program or excluded.
    const bool steam_client_running = std::any_of(
        processes.begin(), processes.end(), [](const RunningProcess& p) { return is_steam_client(p.name); });

    // 2. Grouping.
    std::map<std::uint32_t, Group> steam_groups;
    // Ordered maps make entries come out in key order before the stable display sort, so ties keep
    // a reproducible order.
    std::map<std::string_view, std::pair<const EpicRecord*, Group>> epic_groups;
    std::map<std::string_view, Group> catalogue_groups;
    for (const RunningProcess& p : processes) {
        if (p.pid == context.own_pid) continue;
        if (is_excluded_process(p.name, p.image_path, context.own_exe_name, context.windows_folder)) continue;
        if (p.image_path) {
            // A process under a Steam install is claimed even when its app is ignored or a tool.
            // The continue keeps it out of the Epic and detectable groups as well.
            if (const auto app = steam_app_of(context.steam, *p.image_path)) {
                if (!ignored_or_tool(context.steam, *app)) steam_groups[*app].push_back(&p);
                continue;
            }
            const EpicRecord* record = nullptr;
            // Records are tried in list order and the first prefix match wins. When the list is
            // sorted the way scan_epic_manifests leaves it, longest location first, a nested
            // install is found before its parent folder.
            for (const EpicRecord& r : context.epic)
                if (std::string_view(*p.image_path).starts_with(r.install_location)) {
                    record = &r;
                    break;
                }
            if (record) {
                auto& slot = epic_groups[record->app_name];
                // The group keeps the first record that claimed it; later records with the same
                // app_name only add processes.
                if (!slot.first) slot.first = record;
                slot.second.push_back(&p);
                continue;
            }
        }
        // Only processes with no image path, or with a path claimed by neither Steam nor Epic,
        // reach the name lookup.
        if (!context.detectables.empty())
            if (const auto it = context.detectables.find(p.name); it != context.detectables.end())
                catalogue_groups[it->second].push_back(&p);
    }

    // 3. Entries.
    std::vector<ActivityEntry> entries;
    // Collects every key this call touches so that the pruning step can drop keys from earlier
    // scans.
    std::unordered_set<std::string> seen;
    for (const auto& [app_id, group] : steam_groups) {
        const Representative rep = pick_representative(group, context, std::nullopt);
        // For group entries the first-seen time only keeps the key alive; the entry's start is the
        // earliest process start in the group.
        first_seen_at(first_seen, seen, "steam:" + std::to_string(app_id), now_ms);
        entries.push_back(ActivityEntry{"steam", rep.catalog_id, app_id, std::nullopt,
                                        steam_name_hint(context.steam, app_id), rep.process->name,
                                        group_in_foreground(group, context), earliest_start(group)});
    }
    // The app the client reports gets an entry only while the client process runs and no process
    // group already covers that app. That entry has no exe, is never foreground, and takes its
    // start from the first-seen time.
    if (steam_client_running && context.running_steam_app_id) {
        const std::uint32_t id = *context.running_steam_app_id;
        if (!ignored_or_tool(context.steam, id) && !steam_groups.contains(id)) {
            const std::uint64_t t = first_seen_at(first_seen, seen, "steam:" + std::to_string(id), now_ms);
            entries.push_back(ActivityEntry{"steam", std::nullopt, id, std::nullopt,
                                            steam_name_hint(context.steam, id), std::string(), false, t});
        }
    }
    for (const auto& [app_name, slot] : epic_groups) {
        const auto& [record, group] = slot;
        // The record's launch executable is preferred when choosing the representative, and the
        // record's display name becomes the name hint.
        const Representative rep = pick_representative(group, context, record->launch_exe);
        first_seen_at(first_seen, seen, "epic:" + std::string(app_name), now_ms);
        entries.push_back(ActivityEntry{"epic", rep.catalog_id, std::nullopt, std::string(app_name),
                                        record->display_name, rep.process->name,
                                        group_in_foreground(group, context), earliest_start(group)});
    }
    for (const auto& [catalog_id, group] : catalogue_groups) {
        const Representative rep = pick_representative(group, context, std::nullopt);
        first_seen_at(first_seen, seen, "exe:" + std::string(catalog_id), now_ms);
        entries.push_back(ActivityEntry{"exe", std::string(catalog_id), std::nullopt, std::nullopt,
                                        std::nullopt, rep.process->name, group_in_foreground(group, context),
                                        earliest_start(group)});
    }
    // The window entry is added only when no entry from any source already carries the "minecraft"
    // catalog id; its foreground flag comes from the context, not from a pid.
    if (context.minecraft_window && std::none_of(entries.begin(), entries.end(), [](const ActivityEntry& e) {
            return e.catalog_id == "minecraft";
        })) {
        const std::uint64_t t = first_seen_at(first_seen, seen, "window:minecraft", now_ms);
        entries.push_back(ActivityEntry{"window", std::string("minecraft"), std::nullopt, std::nullopt,
                                        std::nullopt, std::string(), context.foreground_is_minecraft, t});
    }

    // 4. Pruning: the map keeps exactly the keys of this call.
    std::erase_if(first_seen, [&](const auto& kv) { return !seen.contains(kv.first); });

    // 5. Display order.
    if (entries.size() >= 2)
        std::stable_sort(entries.begin(), entries.end(), [](const ActivityEntry& a, const ActivityEntry& b) {
            // Foreground entries come first, then the earliest start, then the source, then the
            // exe. Two non-foreground entries started at 200 and 100 come out 100 first, and fully
            // equal entries keep their build order because the sort is stable.
            if (a.foreground != b.foreground) return a.foreground;
            if (a.started_at_ms != b.started_at_ms) return a.started_at_ms < b.started_at_ms;
            if (a.source != b.source) return a.source < b.source;
            return a.exe < b.exe;
        });
    return entries;
}

// Absent optionals are written as JSON null, so every key is always present.
json::Json to_json(const ActivityEntry& e) {
    auto opt = [](const auto& v) -> json::Json {
        if (!v) return nullptr;
        return *v;
    };
    json::Json j;
    j["source"] = e.source;
    j["catalogId"] = opt(e.catalog_id);
    j["steamAppId"] = opt(e.steam_app_id);
    j["epicAppName"] = opt(e.epic_app_name);
    j["nameHint"] = opt(e.name_hint);
    j["exe"] = e.exe;
    j["foreground"] = e.foreground;
    j["startedAtMs"] = e.started_at_ms;
    return j;
}

}  // namespace zarvel::game_detection
