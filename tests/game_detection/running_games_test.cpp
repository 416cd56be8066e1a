/*
 * Tests game detection from a fake process tree and the watcher that turns scans into events. The
 * first test points the process list at a FakeProc tree, snapshots it, and compares the JSON
 * record. Script then feeds queued scans to game_detection_loop and records each emitted event.
 * Loops are stopped by bumping game_watch_generation, which ends any loop started under an older
 * value. game_watch starts and stops a background watcher on the same counter.
 */
#include "desktop/src/game_detection/running_games.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_list.hpp"
#include "tests/process_list/fake_proc.hpp"

namespace gd = zarvel::game_detection;
namespace gc = zarvel::game_catalog;
using zarvel::testing::FakeProc;

TEST(RunningGames, ProtonProcessInAFakeTree) {
    FakeProc proc;
    proc.add({1, {"/sbin/init"}, "/usr/lib/systemd/systemd", "systemd", 1, {}});
    // The Proton process is recognised from its Windows command line, even though its executable
    // is the wine preloader. winedevice.exe yields no game, and process_count counts all four
    // entries.
    proc.add({4100,
              {"Z:\\home\\u\\.local\\share\\Steam\\steamapps\\common\\Lethal Company\\Lethal Company.exe"},
              "/home/u/.local/share/Steam/steamapps/common/Proton 8.0/dist/bin/wine64-preloader",
              "Lethal Company.",
              100,
              {}});
    proc.add({4101, {"C:\\windows\\system32\\winedevice.exe"}, "/usr/bin/wine64", "winedevice.exe", 100, {}});
    proc.add({4200, {"/opt/rust/RustClient.exe"}, "/usr/bin/wine64", "RustClient.exe", 100, {}});
    // The root is reset right after the snapshot, so later code reads the real process list again.
    zarvel::platform::process_list::set_root(proc.root());
    const auto snapshot = gd::detect_running_games();
    zarvel::platform::process_list::set_root(std::nullopt);
    // No display in this test: the Minecraft window look finds nothing.
    // Written in the record's key order; compared through the project's JSON type either way.
    const auto expected = zarvel::json::Json::parse(
        R"({"detected":[{"id":"lethal-company","title":"Lethal Company","process_name":"lethal company.exe",)"
        R"("platform":"Steam","confidence":96,"source":"process-map"},)"
        R"({"id":"rust","title":"Rust","process_name":"rustclient.exe","platform":"Steam","confidence":96,)"
        R"("source":"process-map"}],"process_count":4,"source":"native-process-snapshot"})");
    EXPECT_EQ(zarvel::json::dump(gc::to_json(snapshot)), zarvel::json::dump(expected));
}

namespace {

// The id serves as both id and title; the platform is Steam and the confidence 96.
gc::DetectedGame game(const char* id, const char* process = "x.exe", const char* source = "process-map") {
    return {id, id, process, "Steam", 96, source};
}

// Shared by the loop on the test thread and the stopper thread, so every access takes the mutex.
struct Script {
    std::mutex mutex;
    std::deque<std::vector<gc::DetectedGame>> scans;
    std::vector<std::string> events;
    int scans_run = 0;

    gc::DetectionSnapshot next() {
        std::lock_guard lock(mutex);
        ++scans_run;
        gc::DetectionSnapshot s;
        if (!scans.empty()) {
            s.detected = scans.front();
            // The last scan is never popped, so it repeats for every later call. Here, the final
            // empty scan keeps coming back.
            if (scans.size() > 1) scans.pop_front();
        }
        return s;
    }
    void emit(const std::string& event, const zarvel::json::Json& payload) {
        std::lock_guard lock(mutex);
        events.push_back(
            event + " " +
            (payload.is_string() ? payload.get<std::string>() : payload["id"].get<std::string>()));
    }
};

}  // namespace

// Trace: scan 1 reports lethal-company, while rust is never reported because it is not watched.
// Scan 2 changes only the executable. Scan 3 adds minecraft and drops lethal-company, and its
// detection is recorded before the stop. Scan 4 swaps the window entry for a process. Scan 5 stops
// minecraft.
TEST(GameWatcher, EmitsOnChangeOnlyAndOnlyWatchedGames) {
    Script script;
    script.scans = {
        {game("lethal-company"), game("rust")},
        {game("lethal-company", "lethal company.exe"), game("rust")},  // another executable: no event
        {game("rust"), game("minecraft", "minecraft-window", "window-scan")},
        {game("minecraft", "Minecraft.exe")},  // the window entry replaced by the process: no event
        {},
    };
    // The new counter value that this loop will run under.
    const std::uint64_t g = gd::game_watch_generation.fetch_add(1) + 1;
    std::thread stopper([&] {
        for (;;) {
            {
                std::lock_guard lock(script.mutex);
                // Six scans means the five scripted ones plus one repeat of the empty scan, so the
                // last stop has been emitted.
                if (script.scans_run >= 6) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gd::game_watch_generation.fetch_add(1);
    });
    // Runs on this thread until the stopper moves the generation on.
    gd::game_detection_loop(
        g, [&] { return script.next(); },
        [&](const std::string& e, const zarvel::json::Json& p) { script.emit(e, p); },
        {2, std::chrono::milliseconds(1)});
    stopper.join();
    EXPECT_EQ(script.events, (std::vector<std::string>{
                                 "zarvel-game-detected lethal-company", "zarvel-game-detected minecraft",
                                 "zarvel-game-stopped lethal-company", "zarvel-game-stopped minecraft"}));
}

TEST(GameWatcher, RestartReportsAgainAndTheOldOneEndsWithinAStep) {
    std::atomic<int> first_scans{0}, second_scans{0};
    std::mutex mutex;
    std::vector<std::string> events;
    auto recorder = [&](const char* who) {
        return [&, who](const std::string& e, const zarvel::json::Json& p) {
            std::lock_guard lock(mutex);
            events.push_back(std::string(who) + " " + e + " " + p["id"].get<std::string>());
        };
    };
    auto running = [](std::atomic<int>& counter) {
        return [&counter] {
            ++counter;
            gc::DetectionSnapshot s;
            s.detected = {game("escape-the-backrooms")};
            return s;
        };
    };
    // game_watch returns at once, and the scans run on a watcher thread.
    const gd::WatchTiming timing{20, std::chrono::milliseconds(25)};
    gd::game_watch(true, running(first_scans), recorder("first"), timing);
    // The first watcher's report is in before the second one starts (their threads race otherwise).
    for (bool reported = false; !reported; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        std::lock_guard lock(mutex);
        reported = !events.empty();
    }
    const auto switched = std::chrono::steady_clock::now();
    gd::game_watch(true, running(second_scans), recorder("second"), timing);
    while (second_scans.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The first watcher leaves its sleep within one step and never scans again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Starting the second watcher ended the first after its single scan.
    EXPECT_EQ(first_scans.load(), 1);
    // Disabling stops the second watcher. The 60 ms pause lets a scan already under way finish
    // before the count is read.
    gd::game_watch(false, {}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const int after_stop = second_scans.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(second_scans.load(), after_stop);
    // The whole switch must finish well inside 5 s, so the old watcher cannot have waited out a
    // full interval.
    EXPECT_LT(std::chrono::steady_clock::now() - switched, std::chrono::seconds(5));
    std::lock_guard lock(mutex);
    // Each watcher starts with no known games, so both report the same game once.
    EXPECT_EQ(events, (std::vector<std::string>{"first zarvel-game-detected escape-the-backrooms",
                                                "second zarvel-game-detected escape-the-backrooms"}));
}

TEST(GameWatcher, DisableWithoutWatcherOnlyBumpsTheCounter) {
    const auto before = gd::game_watch_generation.load();
    // With no watcher running, disabling still advances the counter by exactly one.
    gd::game_watch(false, {}, {});
    EXPECT_EQ(gd::game_watch_generation.load(), before + 1);
}
