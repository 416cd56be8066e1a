// The overlay window over a real X server (Xvfb, no window manager): a test game window in a child
// process, the tracker attached to it and the GTK shell showing the overlay page above it.
#include <fcntl.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/game_overlay/tracker_thread.hpp"
#include "shell/app.hpp"
#include "tests/support/gtk_app.hpp"

namespace go = zarvel::game_overlay;
namespace shell = zarvel::shell;
using namespace std::chrono_literals;

namespace {

// The game: one window that counts the button presses it gets, driven by lines on a pipe; each
// line is answered with "ok <value>".
[[noreturn]] void game_process(int in, int out) {
    // Connects to the display named by DISPLAY, the same server the parent uses.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {s->black_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
    // At 50,60 with size 640x480, the client area the overlay is later expected to cover; the
    // event mask is what lets button presses reach this client.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 50, 60, 640, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 4, "Game");
    xcb_map_window(c, w);
    // The game takes the focus first, so the test can later see the overlay take it and hand it
    // back.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    // A round trip: once the reply arrives, the server has handled every earlier request from this
    // client and its events are readable.
    auto sync = [&] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
    sync();
    int presses = 0;
    auto count = [&] {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            // The mask drops the bit marking events sent by other clients, so both kinds of press
            // count.
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) ++presses;
            std::free(e);
        }
    };
    FILE* commands = fdopen(in, "r");
    char line[128];
    // The first line carries the window id, which Game reads before anything else.
    std::string first = "ok " + std::to_string(w) + "\n";
    [[maybe_unused]] auto r0 = ::write(out, first.data(), first.size());
    while (std::fgets(line, sizeof line, commands)) {
        int a = 0, b = 0;
        long value = 0;
        // "move x y" moves the window, "presses" answers with the count so far, and any other line
        // answers ok 0; each reply follows a round trip so the change is applied before the parent
        // goes on.
        if (std::sscanf(line, "move %d %d", &a, &b) == 2) {
            const std::uint32_t v[] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
        } else if (std::strncmp(line, "presses", 7) == 0) {
            sync();
            count();
            value = presses;
        }
        sync();
        const std::string reply = "ok " + std::to_string(value) + "\n";
        [[maybe_unused]] auto r = ::write(out, reply.data(), reply.size());
    }
    xcb_disconnect(c);
    // _exit skips the exit handlers of the forked test process, which belong to the parent.
    _exit(0);
}

class Game {
public:
    Game() {
        int down[2], up[2];
        // Close-on-exec: the web engine's processes must not hold the pipes open.
        EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
        pid_ = ::fork();
        // The child keeps only its own ends and never returns from game_process.
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            game_process(down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = fdopen(up[0], "r");
        // Blocks until the child's first line, so the window exists before the test uses it.
        window_ = static_cast<xcb_window_t>(answer());
    }
    // Closing the command pipe ends the child's read loop, SIGKILL covers a child busy elsewhere,
    // and waitpid reaps it.
    ~Game() {
        ::close(to_);
        std::fclose(from_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    xcb_window_t window() const { return window_; }
    long send(const std::string& line) {
        const std::string l = line + "\n";
        [[maybe_unused]] auto r = ::write(to_, l.data(), l.size());
        return answer();
    }

private:
    // Gives -1 when the child has closed the pipe or the line is not ok followed by a number.
    long answer() {
        char buf[64] = {};
        if (!std::fgets(buf, sizeof buf, from_)) return -1;
        long v = -1;
        std::sscanf(buf, "ok %ld", &v);
        return v;
    }
    pid_t pid_ = 0;
    int to_ = -1;
    FILE* from_ = nullptr;
    xcb_window_t window_ = 0;
};

// What another client sees of the overlay window.
class Probe {
public:
    Probe() : c_(xcb_connect(nullptr, nullptr)) { root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
    ~Probe() { xcb_disconnect(c_); }

    // The top-level window titled "Zarvel overlay", 0 when there is none.
    xcb_window_t overlay() {
        // Only direct children of the root are searched; WM_NAME is read up to 64 four-byte units.
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        xcb_window_t found = 0;
        if (!tree) return 0;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int k = 0; k < xcb_query_tree_children_length(tree) && !found; ++k) {
            auto* p = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, kids[k], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
            if (p) {
                const std::string name(static_cast<const char*>(xcb_get_property_value(p)),
                                       static_cast<std::size_t>(xcb_get_property_value_length(p)));
                if (name == "Zarvel overlay") found = kids[k];
                std::free(p);
            }
        }
        std::free(tree);
        return found;
    }
    bool viewable(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return v;
    }
    bool override_redirect(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool v = a && a->override_redirect;
        std::free(a);
        return v;
    }
    std::string rect(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        // Translating 0,0 to root coordinates gives the position on screen whatever the parent is;
        // either reply failing gives "none".
        auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
        std::string out = "none";
        if (g && t)
            out = std::to_string(t->dst_x) + "," + std::to_string(t->dst_y) + " " + std::to_string(g->width) + "x" +
                  std::to_string(g->height);
        std::free(g);
        std::free(t);
        return out;
    }
    // How many rectangles make up the window's input shape.
    int input_rectangles(xcb_window_t w) {
        auto* r = xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, w, XCB_SHAPE_SK_INPUT), nullptr);
        // -1 when the request fails; 0 rectangles means an empty input shape, so clicks pass
        // through to the window below.
        const int n = r ? xcb_shape_get_rectangles_rectangles_length(r) : -1;
        std::free(r);
        return n;
    }
    xcb_window_t focus() {
        auto* f = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        const xcb_window_t w = f ? f->focus : 0;
        std::free(f);
        return w;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

// Polls every 50 ms and checks once more after the deadline, so a condition that becomes true at
// the last moment still passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::string exe_name() {
    char buf[4096];
    // readlink does not add a terminator, hence the explicit length; a failure gives an empty
    // string, and with no slash npos plus one wraps to 0, keeping the whole path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(path.find_last_of('/') + 1);
}

// A transparent body, so the page itself draws nothing over the game.
constexpr const char* kPage = "<!doctype html><html><body style=\"background:transparent\"></body></html>";

}  // namespace

TEST(OverlayWindowX11, ShownOnlyReadyWithContentOverTheGameAndClickThroughWhileClosed) {
    ASSERT_TRUE(zarvel::test::has_display());
    Game game;  // forked before GTK starts
    ASSERT_NE(game.window(), 0u);
    zarvel::test::GtkTestHome home;
    auto built = shell::AppBuilder().build(zarvel::test::one_page_settings("com.example.overlay-window", kPage));
    ASSERT_TRUE(built) << built.error();
    shell::App& app = **built;
    std::mutex mutex;
    std::vector<std::string> modes;
    // Events are recorded on the app's side while steps reads modes on the driver thread, hence
    // the mutex.
    app.set_event_observer([&](const std::string& event, const std::optional<std::string>&, const zarvel::json::Json& p) {
        if (event != "zarvel-game-overlay-mode") return;
        std::lock_guard lock(mutex);
        modes.push_back(zarvel::json::dump(p));
    });

    auto steps = [&] {
        Probe x;
        // The game child is forked from this same binary, so targeting this executable's name
        // makes its window a target.
        go::send_overlay_command(&app, go::SetTargetsCommand{go::normalize_targets({exe_name()})});
        go::send_overlay_command(&app, go::SetContentCommand{true});
        go::send_overlay_command(&app, go::EnableCommand{true});
        xcb_window_t overlay = 0;
        // An ASSERT inside the lambda returns only from steps, so a.exit still runs and the app
        // does not hang.
        ASSERT_TRUE(eventually([&] { return (overlay = x.overlay()) != 0; })) << "no overlay window";
        EXPECT_TRUE(eventually([&] { return x.override_redirect(overlay); }));
        EXPECT_TRUE(eventually([&] { return x.input_rectangles(overlay) == 0; }));  // click-through from the start
        // Content, but the page has not said it is ready: hidden through a timer tick.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(x.viewable(overlay));

        // The page says it is ready (as its game_overlay_ready call does): shown at the client area.
        go::send_overlay_command(&app, go::ReadyCommand{});
        ASSERT_TRUE(eventually([&] { return x.viewable(overlay); })) << "not shown after ready";
        EXPECT_TRUE(eventually([&] { return x.rect(overlay) == "50,60 640x480"; })) << x.rect(overlay);
        EXPECT_EQ(x.input_rectangles(overlay), 0);
        // No content: hidden again, though ready; content again: shown.
        go::send_overlay_command(&app, go::SetContentCommand{false});
        EXPECT_TRUE(eventually([&] { return !x.viewable(overlay); }));
        go::send_overlay_command(&app, go::SetContentCommand{true});
        EXPECT_TRUE(eventually([&] { return x.viewable(overlay); }));

        // Closed: a click over the overlay reaches the game.
        ASSERT_EQ(std::system("xdotool mousemove 300 300 click 1"), 0);
        EXPECT_TRUE(eventually([&] { return game.send("presses") == 1; })) << game.send("presses");

        // Open: the overlay takes input (and the focus); the same click stays with it.
        go::send_overlay_command(&app, go::SetOpenCommand{true});
        EXPECT_TRUE(eventually([&] { return x.input_rectangles(overlay) > 0; }));
        EXPECT_TRUE(eventually([&] { return x.focus() == overlay; })) << x.focus();
        ASSERT_EQ(std::system("xdotool mousemove 310 310 click 1"), 0);
        // A click that must not arrive cannot be polled for, so the test waits a fixed 300 ms
        // before counting.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(game.send("presses"), 1);

        // Closed again: click-through, and the game has the focus back.
        go::send_overlay_command(&app, go::SetOpenCommand{false});
        EXPECT_TRUE(eventually([&] { return x.input_rectangles(overlay) == 0; }));
        EXPECT_TRUE(eventually([&] { return x.focus() == game.window(); })) << x.focus();
        ASSERT_EQ(std::system("xdotool mousemove 320 320 click 1"), 0);
        EXPECT_TRUE(eventually([&] { return game.send("presses") == 2; }));

        // The game moves: the overlay follows.
        game.send("move 200 150");
        EXPECT_TRUE(eventually([&] { return x.rect(overlay) == "200,150 640x480"; })) << x.rect(overlay);

        // Switched off: the window is destroyed.
        go::send_overlay_command(&app, go::EnableCommand{false});
        EXPECT_TRUE(eventually([&] { return x.overlay() == 0; }));
        std::lock_guard lock(mutex);
        // Only opening and closing switch interactivity, so the test expects exactly two mode
        // events in that order.
        EXPECT_EQ(modes, (std::vector<std::string>{R"({"interactive":true})", R"({"interactive":false})"}));
    };

    std::thread driver;
    // steps runs on its own thread once the app is ready, because run occupies this thread until
    // exit is called.
    const int code = app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind != shell::RunEventKind::ready) return;
        driver = std::thread([&] {
            steps();
            a.exit(0);
        });
    });
    // Joined after run returns; joinable covers the case where the ready event never came.
    if (driver.joinable()) driver.join();
    EXPECT_EQ(code, 0);
}
