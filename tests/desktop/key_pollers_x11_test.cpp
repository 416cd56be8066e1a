// The pollers over a real X server: xdotool presses keys and buttons, a recording room hears them.
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/desktop/key_pollers.hpp"

namespace dk = zarvel::desktop;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> log;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(s));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
};

void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
    std::this_thread::sleep_for(150ms);  // several polls
}

}  // namespace

TEST(KeyPollersX11, PushToTalkFromKeysAndButtons) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    std::atomic<std::uint64_t> counter{1};
    Recorder r;
    auto run = [&](std::uint64_t generation, std::int32_t vk) {
        return std::thread([&, generation, vk] {
            dk::SessionKeys keys;
            dk::push_to_talk_loop(
                counter, generation, vk, [&](std::int32_t k) { return keys.down(k); },
                [&](bool p) { r.add(std::string("room ") + (p ? "down" : "up")); },
                [&](const std::string& e, const zarvel::json::Json& v) {
                    r.add(e + " " + zarvel::json::dump(v));
                });
        });
    };
    // Keys pressed through xdotool are let go when it exits: each press is one xdotool chain.
    std::thread loop = run(1, 'V');
    std::this_thread::sleep_for(100ms);
    xdotool("keydown v sleep 0.2 keyup v");
    EXPECT_EQ(r.take(), (std::vector<std::string>{"zarvel-ptt false", "room down", "zarvel-ptt true",
                                                  "room up", "zarvel-ptt false"}));
    // A new generation while the key is held: the old loop tells the room the key is up, the new one
    // starts with false and sees the held key at its first poll.
    std::thread held([] { (void)std::system("xdotool keydown v sleep 0.8 keyup v"); });
    std::this_thread::sleep_for(300ms);
    counter.fetch_add(1);
    loop.join();
    std::thread second = run(2, 'V');
    held.join();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"room down", "zarvel-ptt true", "room up",
                                                  "zarvel-ptt false", "zarvel-ptt false", "room down",
                                                  "zarvel-ptt true", "room up", "zarvel-ptt false"}));
    counter.fetch_add(1);
    second.join();

    // The right mouse button (VK_RBUTTON) through the pointer's button state.
    std::thread mouse = run(3, 2);
    std::this_thread::sleep_for(100ms);
    xdotool("mousedown 3 sleep 0.2 mouseup 3");
    counter.fetch_add(1);
    mouse.join();
    EXPECT_EQ(r.take(), (std::vector<std::string>{"zarvel-ptt false", "room down", "zarvel-ptt true",
                                                  "room up", "zarvel-ptt false"}));
}

TEST(KeyPollersX11, ToggleKeysWithModifierKeys) {
    std::atomic<std::uint64_t> counter{1};
    Recorder r;
    std::thread loop([&] {
        dk::SessionKeys keys;
        dk::toggle_keys_loop(
            counter, 1, 0x77 /* F8 */, 0xA2 /* left Ctrl */, [&](std::int32_t k) { return keys.down(k); },
            [&](const std::string& e, const zarvel::json::Json&) { r.add(e); });
    });
    std::this_thread::sleep_for(100ms);
    xdotool("keydown F8 sleep 0.4 keyup F8");  // held: one event
    xdotool("keydown Control_L sleep 0.1 keyup Control_L");
    counter.fetch_add(1);
    loop.join();
    EXPECT_EQ(r.take(), (std::vector<std::string>{"zarvel-toggle-mute", "zarvel-toggle-deafen"}));
}
