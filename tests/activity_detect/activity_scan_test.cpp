/*
 * Drives scan_activity through a scripted FakePlatform whose counters record every platform call,
 * so the tests check what a scan caches as well as what it reports. An ActivityCache carried
 * between scans keeps process details, icons and game indexes, and the tests step the fake clocks
 * and process lists between scans to trace when each cache entry is reused, refreshed or dropped.
 * Further tests cover the JSON form, the change signature, and the watcher loop that emits a scan
 * only when its signature changes and stops when its generation is superseded.
 */
#include "desktop/src/activity_detect/activity_scan.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace ad = zarvel::activity_detect;
namespace gd = zarvel::game_detection;

namespace {

// One scripted process; a missing path or start time stands for details the platform could not
// read.
struct FakeProcess {
    std::uint32_t pid;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::uint64_t> started;
};

// Each override reads a public field that tests change between scans, and counts its calls where a
// test checks reuse.
class FakePlatform final : public ad::ScanPlatform {
public:
    std::vector<FakeProcess> processes;
    // query_process calls per pid; a count that stays put proves a cached entry was reused.
    std::map<std::uint32_t, int> queries;
    std::optional<std::uint32_t> app_id;
    ad::ForegroundInfo fg;
    std::optional<std::uint32_t> minecraft;
    std::map<std::string, int> exe_icon_calls;
    int window_icon_calls = 0;
    int steam_builds = 0;
    int epic_builds = 0;
    gd::SteamIndex steam;
    // now_ms and steady_now come from separate fields, so wall-clock start times and index rebuild
    // timing are moved independently.
    std::uint64_t clock_ms = 1'000'000;
    std::chrono::steady_clock::time_point steady{};

    std::vector<std::pair<std::uint32_t, std::string>> list_processes() override {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (const auto& p : processes) out.emplace_back(p.pid, p.name);
        return out;
    }
    // A known pid returns its path both as text and as a filesystem path, plus its start time; an
    // unknown pid returns empty details.
    ad::ProcessDetails query_process(std::uint32_t pid) override {
        ++queries[pid];
        for (const auto& p : processes)
            if (p.pid == pid)
                return {p.path, p.path ? std::optional<std::filesystem::path>(*p.path) : std::nullopt,
                        p.started};
        return {};
    }
    std::optional<std::uint32_t> running_app_id() override { return app_id; }
    ad::ForegroundInfo foreground() override { return fg; }
    std::optional<std::uint32_t> minecraft_window() override { return minecraft; }
    // Any path containing "noicon" has no icon; otherwise the fake PNG text names the file, so a
    // test can see which file an icon came from.
    std::optional<std::string> exe_icon(const std::filesystem::path& file, const std::string&) override {
        ++exe_icon_calls[file.string()];
        if (file.string().find("noicon") != std::string::npos) return std::nullopt;
        return "png:" + file.string();
    }
    std::optional<std::string> window_icon(std::uint32_t window) override {
        ++window_icon_calls;
        return "png:window:" + std::to_string(window);
    }
    gd::SteamIndex build_steam_index() override {
        ++steam_builds;
        return steam;
    }
    std::vector<gd::EpicRecord> build_epic_index() override {
        ++epic_builds;
        return {};
    }
    std::uint64_t now_ms() override { return clock_ms; }
    std::chrono::steady_clock::time_point steady_now() override { return steady; }
    std::string own_exe_name() override { return "zarvel-desktop"; }
    std::uint32_t own_pid() override { return 99; }
    std::string windows_folder() override { return "c:\\windows\\"; }
};

// The store is a single static replaced on every call, so a reference from an earlier call sees
// the latest list.
gd::DetectablesStore& store_with(const std::vector<std::pair<std::string, std::vector<std::string>>>& list) {
    static gd::DetectablesStore store;
    std::vector<gd::Detectable> d;
    for (const auto& [id, names] : list) d.push_back({id, names});
    store.replace(gd::set_detectables(d));
    return store;
}

// Scans carry icons as base64 text, so expected icons are the encoded fake PNG strings.
std::string icon_text(const std::string& png) {
    return zarvel::base64_encode(std::string_view(png));
}

}  // namespace

TEST(ActivityScan, ProcessCacheFollowsPidsAndNames) {
    FakePlatform platform;
    ad::ActivityCache cache;
    auto& store = store_with({{"game-a", {"a.exe"}}, {"game-b", {"b.exe"}}});
    // Process 11 has no path or start time and matches no detectable, yet it is still cached.
    platform.processes = {{10, "A.exe", "/g/A.exe", 5'000}, {11, "System", std::nullopt, std::nullopt}};
    auto scan = ad::scan_activity(cache, platform, store);
    ASSERT_EQ(scan.running.size(), 1u);
    EXPECT_EQ(scan.running[0].exe, "a.exe");
    EXPECT_EQ(scan.running[0].started_at_ms, 5'000u);
    ASSERT_TRUE(cache.processes.contains(11));
    // With no start time from the platform, the scan's own now_ms (1,000,000) is recorded.
    EXPECT_EQ(cache.processes.at(11).process.started_ms, 1'000'000u);  // no time: the scan's
    EXPECT_FALSE(cache.processes.at(11).process.image_path);

    // Same pid, same name: no new query. A reused pid with another name: a fresh query.
    platform.clock_ms = 2'000'000;
    platform.processes = {{10, "a.exe", "/g/A.exe", 6'000}, {11, "b.exe", "/g/b.exe", std::nullopt}};
    scan = ad::scan_activity(cache, platform, store);
    EXPECT_EQ(platform.queries[10], 1);
    EXPECT_EQ(platform.queries[11], 2);
    EXPECT_EQ(cache.processes.at(10).process.started_ms, 5'000u);
    EXPECT_EQ(cache.processes.at(11).process.started_ms, 2'000'000u);
    // The recorded image path has its forward slashes turned into backslashes.
    EXPECT_EQ(cache.processes.at(11).process.image_path, "\\g\\b.exe");

    platform.processes = {};
    ad::scan_activity(cache, platform, store);
    EXPECT_TRUE(cache.processes.empty());
}

TEST(ActivityScan, IconsAreCachedPerImageAndForTheMinecraftWindow) {
    FakePlatform platform;
    ad::ActivityCache cache;
    auto& store = store_with({{"game-a", {"a.exe"}}, {"game-n", {"n.exe"}}, {"game-x", {"x.exe"}}});
    platform.processes = {
        {10, "a.exe", "/g/a.exe", 1}, {12, "n.exe", "/g/noicon/n.exe", 2}, {13, "x.exe", std::nullopt, 3}};
    platform.minecraft = 77;
    auto scan = ad::scan_activity(cache, platform, store);
    // Three processes plus the window entry from minecraft_window make four running entries.
    ASSERT_EQ(scan.running.size(), 4u);
    EXPECT_EQ(scan.icons.size(), 2u);
    EXPECT_EQ(scan.icons.at("a.exe"), icon_text("png:/g/a.exe"));
    EXPECT_EQ(scan.icons.at("window:minecraft"), icon_text("png:window:77"));
    EXPECT_FALSE(scan.icons.contains("n.exe"));  // no icon: not cached, tried again
    EXPECT_FALSE(scan.icons.contains("x.exe"));  // no image path

    // Window icons are cached under one fixed key, so a different window id reuses the first icon
    // instead of fetching a new one.
    platform.minecraft = 78;  // another Minecraft window: the cached icon stays
    scan = ad::scan_activity(cache, platform, store);
    EXPECT_EQ(scan.icons.at("window:minecraft"), icon_text("png:window:77"));
    EXPECT_EQ(platform.window_icon_calls, 1);
    EXPECT_EQ(platform.exe_icon_calls["/g/a.exe"], 1);
    // A path with no icon stores nothing, so each scan asks for it again: two scans, two calls.
    EXPECT_EQ(platform.exe_icon_calls["/g/noicon/n.exe"], 2);

    // A full cache is emptied by the next new icon.
    cache.icons.clear();
    for (int k = 0; k < 256; ++k) cache.icons["\\other\\" + std::to_string(k)] = "x";
    cache.icons["\\g\\a.exe"] = "cached";
    cache.icons.erase("\\other\\0");
    scan = ad::scan_activity(cache, platform, store);
    EXPECT_EQ(scan.icons.at("a.exe"), "cached");
    EXPECT_EQ(cache.icons.size(), 1u);  // emptied for the window icon, then that stored
    EXPECT_TRUE(cache.icons.contains("window:minecraft"));
}

// The steady clock starts at zero: steam and epic indexes both build on the first scan, the
// unknown steamapps folder forces one extra steam rebuild at 10 s, and each index then waits 300 s
// from its own last build.
TEST(ActivityScan, SteamIndexRebuildsOnceForAnUnknownFolderAndEpicEvery300s) {
    FakePlatform platform;
    ad::ActivityCache cache;
    auto& store = store_with({});
    platform.processes = {{10, "game.exe", "/lib/steamapps/common/New Game/game.exe", 1}};
    ad::scan_activity(cache, platform, store);
    EXPECT_EQ(platform.steam_builds, 1);
    EXPECT_EQ(platform.epic_builds, 1);
    platform.steady += std::chrono::seconds(10);
    ad::scan_activity(cache, platform, store);
    EXPECT_EQ(platform.steam_builds, 2);  // the folder is unknown to the index: one early rebuild
    platform.steady += std::chrono::seconds(10);
    ad::scan_activity(cache, platform, store);
    EXPECT_EQ(platform.steam_builds, 2);
    platform.steady += std::chrono::seconds(289);  // 299 s after the early rebuild
    ad::scan_activity(cache, platform, store);
    EXPECT_EQ(platform.steam_builds, 2);
    EXPECT_EQ(platform.epic_builds, 2);  // 309 s after its first build
    platform.steady += std::chrono::seconds(1);
    ad::scan_activity(cache, platform, store);
    EXPECT_EQ(platform.steam_builds, 3);  // 300 s: rebuilt, and the recorded folder forgotten
    EXPECT_EQ(platform.epic_builds, 2);
    // The 300 s rebuild also clears the recorded unknown folders, so the folder can trigger an
    // early rebuild again.
    EXPECT_TRUE(cache.steam->unknown_dirs.empty());
}

TEST(ActivityScan, ForegroundMinecraftRules) {
    struct Case {
        ad::ForegroundInfo fg;
        bool foreground;
    };
    // Each case gives the foreground window's pid, whether it is a GLFW window, and whether its
    // title marks it as the game, with the expected foreground flag.
    const Case cases[] = {
        {{20, true, false}, true},  // a GLFW window of a java process, whatever its title
        {{30, true, true}, true},   // a GLFW window titled Minecraft, whatever its process
        {{30, true, false}, false},
        {{20, false, true}, false},  // not a GLFW window
        {{std::nullopt, true, false}, false},
    };
    for (const Case& c : cases) {
        FakePlatform platform;
        ad::ActivityCache cache;
        platform.processes = {{20, "java", "/usr/bin/java", 1}, {30, "other", "/usr/bin/other", 1}};
        platform.minecraft = 5;
        platform.fg = c.fg;
        const auto scan = ad::scan_activity(cache, platform, store_with({}));
        // The empty store matches neither process, so the only entry is the window one.
        ASSERT_EQ(scan.running.size(), 1u);
        EXPECT_EQ(scan.running[0].source, "window");
        EXPECT_EQ(scan.running[0].foreground, c.foreground);
    }
}

TEST(ActivityScan, JsonAndSignature) {
    ad::ActivityScan scan;
    scan.running = {{"exe", "game-a", std::nullopt, std::nullopt, std::nullopt, "a.exe", true, 5}};
    scan.icons = {{"a.exe", "QUJD"}};
    // Missing optional fields come out as JSON null under camelCase keys.
    const auto j = ad::to_json(scan);
    EXPECT_EQ(j["running"][0]["steamAppId"], nullptr);
    EXPECT_EQ(j["running"][0]["startedAtMs"], 5);
    EXPECT_EQ(j["icons"]["a.exe"], "QUJD");

    // Start time, name hint and icon bytes change here, yet the signature stays equal, so a
    // watcher ignores this drift.
    ad::ActivityScan drift = scan;
    drift.running[0].started_at_ms = 9;
    drift.running[0].name_hint = "A";
    drift.icons["a.exe"] = "other bytes";
    EXPECT_EQ(ad::signature_of(scan), ad::signature_of(drift));
    ad::ActivityScan two = scan;
    two.running.push_back({"steam", std::nullopt, 7u, std::nullopt, std::nullopt, "", false, 1});
    // Swapped entries give the same signature, so order does not count.
    ad::ActivityScan reordered = two;
    std::swap(reordered.running[0], reordered.running[1]);
    EXPECT_EQ(ad::signature_of(two), ad::signature_of(reordered));
    ad::ActivityScan fg = scan;
    fg.running[0].foreground = false;
    EXPECT_NE(ad::signature_of(scan), ad::signature_of(fg));
    // Icon bytes are ignored but whether an icon key is present still changes the signature.
    ad::ActivityScan no_icon = scan;
    no_icon.icons.clear();
    EXPECT_NE(ad::signature_of(scan), ad::signature_of(no_icon));
}

TEST(ActivityWatch, FirstScanAlwaysThenOnlyChanges) {
    std::mutex mutex;
    std::vector<std::size_t> emitted;  // running sizes of the emitted scans
    std::atomic<int> scans{0};
    // Scans 0 and 1 are empty, scan 2 has one entry, and scan 3 onward differs from scan 2 only by
    // start time; only scans 0 and 2 change the signature.
    std::vector<ad::ActivityScan> script(4);
    script[2].running = {{"exe", "g", std::nullopt, std::nullopt, std::nullopt, "g.exe", false, 1}};
    script[3] = script[2];
    script[3].running[0].started_at_ms = 2;  // drift only
    // The loop keeps running while the shared generation equals g; the stopper bumps it after six
    // scans to end the loop.
    const std::uint64_t g = ad::activity_watch_generation.fetch_add(1) + 1;
    std::thread stopper([&] {
        while (scans.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ad::activity_watch_generation.fetch_add(1);
    });
    ad::activity_watch_loop(
        g,
        [&] {
            const int k = scans++;
            return script[std::min<std::size_t>(static_cast<std::size_t>(k), 3)];
        },
        [&](const std::string& event, const zarvel::json::Json& payload) {
            EXPECT_EQ(event, "zarvel-activity-scan");
            std::lock_guard lock(mutex);
            emitted.push_back(payload["running"].size());
        },
        {2, std::chrono::milliseconds(1)});
    stopper.join();
    EXPECT_EQ(emitted, (std::vector<std::size_t>{0, 1}));
}

// Each activity_watch(true, ...) call supersedes the previous watcher, so the first one stops
// after its single scan and only the second keeps scanning.
TEST(ActivityWatch, ASupersededWatcherStopsWithinOneStep) {
    std::atomic<int> first{0}, second{0};
    const ad::WatchTiming timing{10, std::chrono::milliseconds(30)};
    ad::activity_watch(
        true,
        [&] {
            ++first;
            return ad::ActivityScan{};
        },
        [](const std::string&, const zarvel::json::Json&) {}, timing);
    while (first.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ad::activity_watch(
        true,
        [&] {
            ++second;
            return ad::ActivityScan{};
        },
        [](const std::string&, const zarvel::json::Json&) {}, timing);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(first.load(), 1);
    EXPECT_GE(second.load(), 1);
    // Passing false stops the current watcher; after a short wait the scan count must stay
    // unchanged.
    ad::activity_watch(false, {}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const int after = second.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(second.load(), after);
}
