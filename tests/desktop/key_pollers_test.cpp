#include "desktop/src/desktop/key_pollers.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace dk = zarvel::desktop;
using namespace std::chrono_literals;

namespace {

// A scripted key: each poll takes the next state (the last one repeats), and stops the loop by
// bumping the counter when the script has run out.
struct Script {
    std::atomic<std::uint64_t> counter{1};
    std::deque<bool> states;
    std::vector<std::string> log;
    std::mutex mutex;

    bool last = false;
    bool poll() {
        std::lock_guard lock(mutex);
        if (states.empty()) {
            counter.fetch_add(1);
            return last;
        }
        last = states.front();
        states.pop_front();
        return last;
    }
    void record(std::string what) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(what));
    }
};

}  // namespace

TEST(KeyPollers, PushToTalkReportsChangesRoomFirstAndReleasesAtTheEnd) {
    Script s;
    s.states = {false, true, true, false, true};  // ends held: the loop releases
    dk::push_to_talk_loop(
        s.counter, 1, 65,
        [&](std::int32_t vk) {
            EXPECT_EQ(vk, 65);
            return s.poll();
        },
        [&](bool p) { s.record(std::string("room ") + (p ? "1" : "0")); },
        [&](const std::string& e, const zarvel::json::Json& v) { s.record(e + " " + zarvel::json::dump(v)); },
        0ms);
    // The key is still down when the counter moves: the room and the page get the release.
    EXPECT_EQ(s.log, (std::vector<std::string>{"zarvel-ptt false", "room 1", "zarvel-ptt true", "room 0",
                                               "zarvel-ptt false", "room 1", "zarvel-ptt true", "room 0",
                                               "zarvel-ptt false"}));
}

TEST(KeyPollers, SupersededLoopEndsAtOnce) {
    std::atomic<std::uint64_t> counter{7};
    std::vector<std::string> log;
    dk::push_to_talk_loop(
        counter, 6, 65, [](std::int32_t) { return true; }, [&](bool) { log.push_back("room"); },
        [&](const std::string& e, const zarvel::json::Json& v) {
            log.push_back(e + " " + zarvel::json::dump(v));
        });
    EXPECT_EQ(log, (std::vector<std::string>{"zarvel-ptt false"}));  // sent first, always
}

TEST(KeyPollers, ToggleKeysRisingEdgesOnly) {
    Script s;
    // Polls alternate mute, deafen: (mute, deafen) pairs.
    s.states = {true, false, true, false, false, true, false, true, true, true};
    dk::toggle_keys_loop(
        s.counter, 1, 10, 20, [&](std::int32_t) { return s.poll(); },
        [&](const std::string& e, const zarvel::json::Json&) { s.record(e); }, 0ms);
    EXPECT_EQ(s.log,
              (std::vector<std::string>{"zarvel-toggle-mute", "zarvel-toggle-deafen", "zarvel-toggle-mute"}));

    // The same key for both: each press gives mute, then deafen.
    Script same;
    same.states = {true, true, true, true, false, false, true, true};
    dk::toggle_keys_loop(
        same.counter, 1, 30, 30, [&](std::int32_t) { return same.poll(); },
        [&](const std::string& e, const zarvel::json::Json&) { same.record(e); }, 0ms);
    EXPECT_EQ(same.log, (std::vector<std::string>{"zarvel-toggle-mute", "zarvel-toggle-deafen",
                                                  "zarvel-toggle-mute", "zarvel-toggle-deafen"}));
}
