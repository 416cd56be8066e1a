// The overlay tracker over a real X server (Xvfb, no window manager): a test game window in a
// child process, its focus, moves and resizes, and the tracker's key grabs.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/game_overlay/tracker_thread.hpp"
#include "platform/vk_keys.hpp"

namespace go = zarvel::game_overlay;
using namespace std::chrono_literals;

namespace {

// The game: one window, driven by lines on a pipe; answers "ok" after each.
[[noreturn]] void game_process(int in, int out) {
    // A null display name makes xcb_connect use DISPLAY; the child opens its own connection after
    // the fork.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    // Creates a 640x480 top-level window at (50, 60). With no window manager it stays exactly
    // there, which the 640 and 480 checks on the first attach event rely on.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 50, 60, 640, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    // WM_CLASS holds two NUL-terminated strings, instance then class, and sizeof includes the
    // final NUL.
    const char cls[] = "game\0Game";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 4, "Game");
    xcb_map_window(c, w);
    // The game starts focused, so enabling the tracker later finds it in front.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    FILE* commands = fdopen(in, "r");
    char line[128];
    // The GetInputFocus round trip makes the server handle every earlier request before the child
    // answers. As a result, each change is done by the time the parent reads ok.
    auto sync = [&] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
    sync();
    [[maybe_unused]] auto r0 = ::write(out, "ok\n", 3);
    // The loop reads until the parent closes its end of the pipe, which is how Game's destructor
    // ends the child.
    while (std::fgets(line, sizeof line, commands)) {
        int a = 0, b = 0;
        std::string reply = "ok\n";
        if (std::sscanf(line, "move %d %d", &a, &b) == 2) {
            const std::uint32_t v[] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
        } else if (std::sscanf(line, "resize %d %d", &a, &b) == 2) {
            const std::uint32_t v[] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
        } else if (std::sscanf(line, "grab %d %d", &a, &b) == 2) {  // keycode, modifier mask
            // Grabs the combination under each mix of Lock (2) and Mod2 (16), so the key is held
            // whatever those states are. The ungrab branch releases the same four.
            for (std::uint16_t lock : {0, 2, 16, 18})
                xcb_grab_key(c, 1, s->root, static_cast<std::uint16_t>(b | lock),
                             static_cast<std::uint8_t>(a), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        } else if (std::sscanf(line, "ungrab %d %d", &a, &b) == 2) {
            for (std::uint16_t lock : {0, 2, 16, 18})
                xcb_ungrab_key(c, static_cast<std::uint8_t>(a), s->root,
                               static_cast<std::uint16_t>(b | lock));
        } else if (std::strncmp(line, "focus-away", 10) == 0) {
            // Moving focus to PointerRoot leaves no game window in front.
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                                XCB_CURRENT_TIME);
        } else if (std::strncmp(line, "focus", 5) == 0) {
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        } else if (std::strncmp(line, "destroy", 7) == 0) {
            xcb_destroy_window(c, w);
        }
        sync();
        [[maybe_unused]] auto r = ::write(out, reply.data(), reply.size());
    }
    xcb_disconnect(c);
    // _exit skips the atexit handlers and test teardown that the forked child inherited from the
    // parent.
    _exit(0);
}

class Game {
public:
    // The down pipe carries commands to the child, and the up pipe carries its ok lines back.
    Game() {
        int down[2], up[2];
        EXPECT_EQ(::pipe(down), 0);
        EXPECT_EQ(::pipe(up), 0);
        pid_ = ::fork();
        // The child keeps only the read end of down and the write end of up; game_process never
        // returns.
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            game_process(down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = fdopen(up[0], "r");
        // Waits for the first ok, so the window exists and has focus before the constructor
        // returns.
        wait_ok();
    }
    // Closing to_ gives the child end of file, letting it disconnect and exit before waitpid reaps
    // it.
    ~Game() {
        ::close(to_);
        std::fclose(from_);
        ::waitpid(pid_, nullptr, 0);
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        [[maybe_unused]] auto r = ::write(to_, l.data(), l.size());
        // Blocks until the child answers, so the change has reached the X server when send
        // returns.
        wait_ok();
    }

private:
    void wait_ok() {
        char buf[16];
        // An ASSERT in a void helper only returns from this helper; the calling test continues.
        ASSERT_NE(std::fgets(buf, sizeof buf, from_), nullptr);
    }
    pid_t pid_ = 0;
    int to_ = -1;
    FILE* from_ = nullptr;
};

// Collects observer events from whichever thread calls the observer, and take waits on changed in
// the test's thread.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> list;

    void add(const std::string& e) {
        std::lock_guard lock(mutex);
        list.push_back(e);
        changed.notify_all();
    }
    // The first event (from the start) that starts with prefix, waiting up to timeout; removes
    // everything up to and including it.
    std::optional<std::string> take(const std::string& prefix, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(mutex);
        std::optional<std::string> found;
        // The predicate runs under the lock at each wake-up. On timeout found stays empty and
        // nothing is removed.
        changed.wait_for(lock, timeout, [&] {
            for (std::size_t k = 0; k < list.size(); ++k)
                if (list[k].starts_with(prefix)) {
                    found = list[k];
                    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k + 1));
                    return true;
                }
            return false;
        });
        return found;
    }
};

// Whether this test's own connection can grab the key (then it lets go at once).
bool key_free(std::uint8_t keycode, std::uint16_t mask) {
    // A separate connection is needed because an X key grab conflicts only with grabs by other
    // clients, not with the same client's own.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto cookie =
        xcb_grab_key_checked(c, 1, s->root, mask, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // An error from the checked grab means another client already holds the combination.
    xcb_generic_error_t* e = xcb_request_check(c, cookie);
    const bool free = e == nullptr;
    std::free(e);
    if (free) xcb_ungrab_key(c, keycode, s->root, mask);
    xcb_disconnect(c);
    return free;
}

std::uint8_t keycode_of(std::int32_t vk) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Counts the keycodes in the server's range so the whole mapping is fetched at once.
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* r =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    zarvel::vk_keys::KeyboardMapping m{
        setup->min_keycode, r->keysyms_per_keycode,
        std::vector<std::uint32_t>(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r))};
    std::free(r);
    xcb_disconnect(c);
    // Returns the first keycode bound to the key's keysyms, or 0 when none is.
    const auto codes = zarvel::vk_keys::keycodes_for(m, zarvel::vk_keys::x_key(vk).keysyms);
    return codes.empty() ? 0 : codes.front();
}

std::string exe_name() {
    char buf[4096];
    // readlink does not add a terminator, so n gives the length. The forked game runs this same
    // binary, so this name is the target.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(path.find_last_of('/') + 1);
}

}  // namespace

TEST(OverlayTrackerX11, FollowsAGameWindow) {
    // The test needs a running X server named by DISPLAY, such as Xvfb.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    // The status is read without starting the tracker.
    EXPECT_EQ(go::published_overlay_status(), go::OverlayStatus{});
    EXPECT_FALSE(go::overlay_tracker_started());

    Game game;
    // Binding key values are mapped to this server's keycodes. Both must exist, or the grab checks
    // below would have nothing to test.
    const std::uint8_t f1 = keycode_of(112);
    const std::uint8_t p = keycode_of('P');
    ASSERT_NE(f1, 0);
    ASSERT_NE(p, 0);
    game.send("grab " + std::to_string(f1) + " 1");  // the game holds Shift+F1

    Events events;
    go::set_overlay_event_observer([&](const std::string& event, const zarvel::json::Json& payload) {
        events.add(event + " " + zarvel::json::dump(payload));
    });
    // The test binary's own file name is the target, since the game child was forked from it.
    go::send_overlay_command(nullptr, go::SetTargetsCommand{go::normalize_targets({exe_name()})});
    std::promise<go::SetHotkeysReply> answered;
    // The reply arrives through the callback, so a promise carries it back to this thread.
    go::send_overlay_command(nullptr,
                             go::SetHotkeysCommand{go::HotkeyBinding{3, 'P'}, go::HotkeyBinding{4, 112},
                                                   [&](go::SetHotkeysReply r) { answered.set_value(r); }});
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
    const auto reply = future.get();
    EXPECT_TRUE(reply.open_ok);
    EXPECT_FALSE(reply.widgets_ok);   // held by the game
    // Mask 4|8 is Control plus Mod1 in X, the grab the test expects for open's modifiers 3.
    EXPECT_TRUE(key_free(p, 4 | 8));  // not attached: nothing grabbed

    go::send_overlay_command(nullptr, go::EnableCommand{true});
    auto attach = events.take("zarvel-game-overlay-attach");
    ASSERT_TRUE(attach);
    EXPECT_NE(attach->find(R"("attached":true)"), std::string::npos) << *attach;
    EXPECT_NE(attach->find(R"("width":640)"), std::string::npos) << *attach;
    EXPECT_NE(attach->find(R"("height":480)"), std::string::npos) << *attach;
    EXPECT_FALSE(key_free(p, 4 | 8));  // attached: the open key is ours now

    game.send("move 200 150");
    // This waits the full 1.5 s and expects nothing, since a move changes neither size nor scale.
    EXPECT_FALSE(events.take("zarvel-game-overlay-attach", 1500ms));  // a move alone publishes nothing
    game.send("resize 800 500");
    attach = events.take("zarvel-game-overlay-attach");
    ASSERT_TRUE(attach);
    EXPECT_NE(attach->find(R"("width":800)"), std::string::npos) << *attach;

    // The game lets go of Shift+F1: the timer takes it, and pressing it toggles the widgets.
    EXPECT_FALSE(key_free(f1, 1));
    game.send("ungrab " + std::to_string(f1) + " 1");
    // Gives the tracker's timer time to retry the widgets grab after the game lets go.
    std::this_thread::sleep_for(1500ms);
    // The key is still not free, now because the tracker holds it.
    EXPECT_FALSE(key_free(f1, 1));
    // xdotool must be installed; it sends Shift+F1 through the X server as a real key press.
    ASSERT_EQ(std::system("xdotool key shift+F1"), 0);
    EXPECT_TRUE(events.take("zarvel-game-overlay-toggle-widgets"));

    // Switching away detaches (at the next tick), and the keys are let go.
    game.send("focus-away");
    // The detach comes at the next tick, within take's default 3 s wait.
    attach = events.take("zarvel-game-overlay-attach");
    ASSERT_TRUE(attach);
    EXPECT_NE(attach->find(R"("attached":false)"), std::string::npos) << *attach;
    EXPECT_TRUE(key_free(p, 4 | 8));
    // Back in front, then closed: attached again, then detached.
    game.send("focus");
    attach = events.take("zarvel-game-overlay-attach");
    ASSERT_TRUE(attach);
    EXPECT_NE(attach->find(R"("attached":true)"), std::string::npos) << *attach;
    game.send("destroy");
    attach = events.take("zarvel-game-overlay-attach");
    ASSERT_TRUE(attach);
    EXPECT_NE(attach->find(R"("attached":false)"), std::string::npos) << *attach;
    // Switching off and clearing the observer leave no tracker activity or callback behind for
    // later tests in the process.
    go::send_overlay_command(nullptr, go::EnableCommand{false});
    go::set_overlay_event_observer({});
}
