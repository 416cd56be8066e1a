// The main window's frame and its voice pop-out as a user meets them, in the built test program under
// Xvfb with a small EWMH window manager (openbox): the commands are called from the main window's
// page through the real bridge, and the window is looked at from outside, over X11, the way the
// window manager sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/json.hpp"

#include "tests/e2e/probe_driver.hpp"
#include "tests/e2e/x_client.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStart = ProbeDriver::kStart;
constexpr auto kStep = ProbeDriver::kStep;

bool has_display() {
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

bool has_state(const std::vector<std::string>& states, const std::string& state) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

std::string text(const std::optional<XClient::Geometry>& g) {
    if (!g) return "(none)";
    return std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
           std::to_string(g->height);
}

bool same(const std::optional<XClient::Geometry>& a, const std::optional<XClient::Geometry>& b) {
    return a && b && a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

// zarvel-desktop-testing under a window manager of its own, with the probe's script driver: each
// script runs in a window's page and its outcome comes back on a probe line.
class FramedDesktop {
public:
    FramedDesktop() {
        if (!probe_.made()) return;
        std::string openbox = ZARVEL_OPENBOX;
        if (openbox.empty()) return;
        wm_ = std::make_unique<Program>(openbox, Program::Env{});
        if (!eventually([&] { return x_.window_manager_running(); }, kStep)) return;
        // The driver opens its end once the first page has loaded.
        probe_.start(ZARVEL_DESKTOP_TESTING);
    }
    ~FramedDesktop() {
        probe_.stop();
        wm_.reset();
    }

    // Empty when ready; otherwise what is missing.
    std::string problem() {
        if (std::string(ZARVEL_OPENBOX).empty()) return "openbox is not installed (scripts/packages.txt)";
        if (!wm_ || !x_.window_manager_running()) return "the window manager did not start";
        if (!probe_.started() || !probe_.ready()) return "the program's script driver did not open: " + log();
        return {};
    }
    std::string log() { return probe_.log(); }
    XClient& x() { return x_; }
    Program& app() { return probe_.app(); }

    // Runs the body of an async function in the page of window; its outcome {"ok": …} or {"error": …}.
    json::Json run(const std::string& window, const std::string& body) {
        return probe_.run(window, body);
    }
    // Calls a command through the page's bridge.
    json::Json invoke(const std::string& window, const std::string& command, const json::Json& args) {
        return probe_.invoke(window, command, args);
    }

    // The main window's client window, once it is shown.
    std::optional<XWindowState> main_window() {
        std::optional<XWindowState> main;
        eventually([&] { return (main = x_.find_client(app().pid(), "Zarvel")) && main->viewable; }, kStart);
        return main;
    }
    // The top-left corner of the window with its frame, as the window manager placed it.
    std::optional<XClient::Geometry> outer(unsigned long window) {
        auto g = x_.client_geometry(window);
        auto extents = x_.long_property(window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
        if (!g || !extents || extents->size() != 4) return std::nullopt;
        return XClient::Geometry{g->x - static_cast<int>((*extents)[0]),
                                 g->y - static_cast<int>((*extents)[2]), g->width, g->height};
    }
    bool maximized(unsigned long window) {
        auto states = x_.atom_property(window, "_NET_WM_STATE");
        return has_state(states, "_NET_WM_STATE_MAXIMIZED_VERT") &&
               has_state(states, "_NET_WM_STATE_MAXIMIZED_HORZ");
    }
    bool above(unsigned long window) {
        return has_state(x_.atom_property(window, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE");
    }
    // Waits until the window's client geometry has not changed for a moment (the window manager and
    // GTK answer each other's configure requests asynchronously).
    std::optional<XClient::Geometry> settled(unsigned long window) {
        std::optional<XClient::Geometry> last = x_.client_geometry(window);
        int quiet = 0;
        eventually(
            [&] {
                auto now = x_.client_geometry(window);
                quiet = same(now, last) ? quiet + 1 : 0;
                last = now;
                return quiet >= 6;
            },
            kStep);
        return last;
    }

private:
    ProbeDriver probe_;
    XClient x_;
    std::unique_ptr<Program> wm_;
};

const json::Json kEnter = {{"enter", true}};
const json::Json kLeave = {{"enter", false}};

// The pop-out: the window's own size, always on top, its frame's corner 396 px from the monitor's
// right edge and 48 px below its top (scale 1), the pop-out minimum size.
void expect_popout(FramedDesktop& d, unsigned long window) {
    auto screen = d.x().screen_geometry();
    ASSERT_TRUE(screen.has_value());
    std::optional<XClient::Geometry> client, frame;
    const bool placed = eventually(
        [&] {
            client = d.x().client_geometry(window);
            frame = d.outer(window);
            return client && frame && client->width == 380 && client->height == 300 &&
                   frame->x == screen->width - 396 && frame->y == 48 && d.above(window) &&
                   !d.maximized(window);
        },
        kStep);
    EXPECT_TRUE(placed) << "client " << text(client) << ", frame corner " << text(frame) << ", above "
                        << d.above(window) << ", maximized " << d.maximized(window);
    auto state = d.x().find_client(d.app().pid(), "Zarvel");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->min_width, 280);
    EXPECT_EQ(state->min_height, 220);
}

TEST(WindowFrame, PopOutFromANormalWindowAndBackRestoresItsSizeAndPosition) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    FramedDesktop d;
    ASSERT_EQ(d.problem(), "");
    auto main = d.main_window();
    ASSERT_TRUE(main.has_value()) << d.log();
    const unsigned long w = main->id;
    auto before = d.settled(w);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->width, 1320);
    ASSERT_EQ(before->height, 820);
    ASSERT_FALSE(d.above(w));

    // From the tray panel the pop-out is refused and nothing moves.
    auto refused = d.invoke("zarvel-tray-panel", "zarvel_voice_popout", kEnter);
    EXPECT_EQ(refused.value("error", ""), "Only the main window pops out") << refused.dump();
    EXPECT_TRUE(same(d.settled(w), before));
    EXPECT_FALSE(d.above(w));

    auto entered = d.invoke("main", "zarvel_voice_popout", kEnter);
    ASSERT_TRUE(entered.contains("ok")) << entered.dump();
    EXPECT_TRUE(entered["ok"].is_null()) << entered.dump();
    expect_popout(d, w);

    // A second enter keeps the first saved geometry.
    auto again = d.invoke("main", "zarvel_voice_popout", kEnter);
    EXPECT_TRUE(again.contains("ok")) << again.dump();
    expect_popout(d, w);

    auto left = d.invoke("main", "zarvel_voice_popout", kLeave);
    ASSERT_TRUE(left.contains("ok")) << left.dump();
    std::optional<XClient::Geometry> after;
    EXPECT_TRUE(
        eventually([&] { return same(after = d.x().client_geometry(w), before) && !d.above(w); }, kStep))
        << "before " << text(before) << ", after " << text(after) << ", above " << d.above(w);
    auto state = d.x().find_client(d.app().pid(), "Zarvel");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->min_width, 800);
    EXPECT_EQ(state->min_height, 520);

    // A leave with nothing saved restores nothing and moves nothing.
    auto second_leave = d.invoke("main", "zarvel_voice_popout", kLeave);
    EXPECT_TRUE(second_leave.contains("ok")) << second_leave.dump();
    EXPECT_TRUE(same(d.settled(w), before)) << text(d.x().client_geometry(w));

    const auto log = d.log();
    EXPECT_NE(log.find("[test-probe] invoke main zarvel_voice_popout"), std::string::npos);
    EXPECT_NE(log.find("[test-probe] invoke zarvel-tray-panel zarvel_voice_popout"), std::string::npos);
}

TEST(WindowFrame, PopOutFromAMaximizedWindowComesBackMaximizedWithItsNormalGeometryKept) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    FramedDesktop d;
    ASSERT_EQ(d.problem(), "");
    auto main = d.main_window();
    ASSERT_TRUE(main.has_value()) << d.log();
    const unsigned long w = main->id;
    auto normal = d.settled(w);
    ASSERT_TRUE(normal.has_value());

    // The user maximizes the window (as a double click on its title bar does).
    d.x().request_wm_state(w, true, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    ASSERT_TRUE(eventually([&] { return d.maximized(w); }, kStep));
    auto maximized = d.settled(w);
    ASSERT_TRUE(maximized.has_value());
    ASSERT_GT(maximized->width, normal->width);

    auto entered = d.invoke("main", "zarvel_voice_popout", kEnter);
    ASSERT_TRUE(entered.contains("ok")) << entered.dump();
    expect_popout(d, w);

    auto left = d.invoke("main", "zarvel_voice_popout", kLeave);
    ASSERT_TRUE(left.contains("ok")) << left.dump();
    std::optional<XClient::Geometry> after;
    EXPECT_TRUE(eventually(
        [&] { return d.maximized(w) && !d.above(w) && same(after = d.x().client_geometry(w), maximized); },
        kStep))
        << "maximized " << text(maximized) << ", after " << text(after) << ", above " << d.above(w);

    // What was saved is the window's normal geometry: unmaximizing it now gives it back.
    d.x().request_wm_state(w, false, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    std::optional<XClient::Geometry> unmaximized;
    EXPECT_TRUE(eventually(
        [&] { return !d.maximized(w) && same(unmaximized = d.x().client_geometry(w), normal); }, kStep))
        << "normal " << text(normal) << ", unmaximized " << text(unmaximized);
}

TEST(WindowFrame, TheFrameCommandLeavesNoDecorationsAndAMaximizedWindowFillsTheMonitor) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    FramedDesktop d;
    ASSERT_EQ(d.problem(), "");
    auto main = d.main_window();
    ASSERT_TRUE(main.has_value()) << d.log();
    const unsigned long w = main->id;
    d.settled(w);

    // Created with the ordinary caption: the window manager frames it.
    auto extents = d.x().long_property(w, "_NET_FRAME_EXTENTS");
    ASSERT_TRUE(extents.has_value() && extents->size() == 4);
    EXPECT_GT((*extents)[2], 0) << "a title bar";

    auto refused = d.invoke("zarvel-tray-panel", "zarvel_app_frame", nullptr);
    EXPECT_EQ(refused.value("error", ""), "Only the main window owns a caption") << refused.dump();
    extents = d.x().long_property(w, "_NET_FRAME_EXTENTS");
    ASSERT_TRUE(extents.has_value() && extents->size() == 4);
    EXPECT_GT((*extents)[2], 0) << "the tray panel's call changed nothing";

    for (int call = 0; call < 2; ++call) {
        auto framed = d.invoke("main", "zarvel_app_frame", nullptr);
        ASSERT_TRUE(framed.contains("ok")) << call << ": " << framed.dump();
        EXPECT_TRUE(framed["ok"].is_null()) << framed.dump();
    }

    // The window asks for no decorations (_MOTIF_WM_HINTS: flags bit 1 = decorations, which are 0),
    // and the window manager leaves it without frame extents.
    std::optional<std::vector<long>> hints;
    EXPECT_TRUE(eventually(
        [&] {
            hints = d.x().long_property(w, "_MOTIF_WM_HINTS");
            return hints && hints->size() >= 3 && ((*hints)[0] & 2) && (*hints)[2] == 0;
        },
        kStep))
        << (hints ? json::Json(*hints).dump() : "no hints");
    EXPECT_TRUE(eventually(
        [&] {
            extents = d.x().long_property(w, "_NET_FRAME_EXTENTS");
            return extents && *extents == std::vector<long>{0, 0, 0, 0};
        },
        kStep))
        << (extents ? json::Json(*extents).dump() : "no extents");

    // Maximized on a monitor without panels, the borderless page covers the monitor edge to edge and
    // reserves no shadow extents.
    d.x().request_wm_state(w, true, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    auto screen = d.x().screen_geometry();
    std::optional<XClient::Geometry> filled;
    EXPECT_TRUE(
        eventually([&] { return d.maximized(w) && same(filled = d.x().client_geometry(w), screen); }, kStep))
        << "screen " << text(screen) << ", window " << text(filled);
    auto shadow = d.x().long_property(w, "_GTK_FRAME_EXTENTS");
    const std::vector<long> no_extents(4, 0);
    EXPECT_TRUE(!shadow || *shadow == no_extents) << json::Json(shadow.value_or(no_extents)).dump();

    const auto log = d.log();
    EXPECT_NE(log.find("[test-probe] invoke main zarvel_app_frame"), std::string::npos);
}

}  // namespace
}  // namespace zarvel::test
