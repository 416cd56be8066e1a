// The window and web-view facilities on a real GTK window, under Xvfb with a window manager (the
// maximized, minimized and full-screen states are the window manager's answers).
#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/shell_facilities/facilities_support.hpp"
#include "tests/support/gtk_app.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::shell::test_facilities {
namespace {

// Runs the main loop until done() holds; false when it did not within 20 seconds.
bool wait_until(const std::function<bool()>& done) {
    // The deadline is taken once, before the loop, so the 20 seconds bound all the polls of done()
    // together rather than each one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Passing FALSE makes each iteration non-blocking, so this drains every pending event
        // (window-manager replies, WebKit callbacks) and then stops; the short sleep after it
        // keeps the loop from spinning at full speed while nothing is pending.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10 * 1000);
    }
    return true;
}

// The steps run in order on one window: state reads first, then maximize, fullscreen and devtools
// round trips that each return to the normal state, and minimize and hide last, since those leave
// the window unusable for further checks.
TEST(GtkWindowFacility, QueriesAndActionsReportTheWindowsRealState) {
    if (!test::has_display()) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    test::GtkTestHome home;
    auto built = AppBuilder().build(
        test::one_page_settings("test.facilities.gtk", "<!doctype html><title>t</title><body>page</body>"),
        BackendKind::gtk);
    ASSERT_TRUE(built) << built.error();
    App& app = **built;
    WindowDefinition def;
    def.label = "main";
    def.title = "Main window";
    def.size = {640, 480};
    ASSERT_TRUE(app.create_window(def));

    // value returns an operation's answer directly; is and isnt build predicates for wait_until
    // that re-invoke the query on each poll, capturing key by copy because the returned lambda
    // outlives the call that made it.
    auto value = [&](const std::string& key, Json args = Json::object()) { return value_of(app, key, args); };
    auto is = [&](const std::string& key) {
        return [&app, key] { return call(app, key).value == Json(true); };
    };
    auto isnt = [&](const std::string& key) {
        return [&app, key] { return call(app, key).value == Json(false); };
    };

    // Visibility and focus come from the window manager after mapping, so they are polled rather
    // than read once.
    ASSERT_TRUE(wait_until(is("window|is_visible")));
    ASSERT_TRUE(wait_until(is("window|is_focused")));
    // Sizes are compared in device pixels: the 640×480 definition times the scale factor, e.g.
    // 1280×960 at scale 2.
    const int s = value("window|scale_factor").get<int>();
    ASSERT_GE(s, 1);
    const Json normal = {{"width", 640 * s}, {"height", 480 * s}};
    EXPECT_EQ(value("window|inner_size"), normal);
    EXPECT_EQ(value("window|title"), "Main window");
    EXPECT_EQ(value("window|is_decorated"), true);
    EXPECT_EQ(value("window|is_resizable"), true);
    EXPECT_EQ(value("window|is_maximized"), false);
    EXPECT_EQ(value("window|is_minimized"), false);
    EXPECT_EQ(value("window|list"), Json{"main"});
    // The web view fills the window.
    EXPECT_TRUE(wait_until([&] { return call(app, "webview|size").value == normal; }));
    EXPECT_EQ(value("webview|position"), (Json{{"x", 0}, {"y", 0}}));

    // The window manager frames the window: the frame holds the client area.
    const Json outer = value("window|outer_size");
    const Json inner_at = value("window|inner_position");
    const Json outer_at = value("window|outer_position");
    // The outer size includes the frame, so it can only equal or exceed the client area, and the
    // client area's corner lies at or right of and below the frame's.
    EXPECT_GE(outer["width"].get<int>(), 640 * s);
    EXPECT_GE(outer["height"].get<int>(), 480 * s);
    EXPECT_GE(inner_at["x"].get<int>(), outer_at["x"].get<int>());
    EXPECT_GE(inner_at["y"].get<int>(), outer_at["y"].get<int>());

    // One 1920×1080 screen.
    const Json monitors = value("window|available_monitors");
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0]["size"], (Json{{"width", 1920 * s}, {"height", 1080 * s}}));
    EXPECT_EQ(monitors[0]["scaleFactor"], s);
    EXPECT_EQ(value("window|current_monitor"), monitors[0]);
    EXPECT_EQ(value("window|primary_monitor"), monitors[0]);
    EXPECT_EQ(value("window|monitor_from_point", {{"x", 100}, {"y", 100}}), monitors[0]);
    // A point off every monitor answers null rather than the nearest one.
    EXPECT_EQ(value("window|monitor_from_point", {{"x", -5000}, {"y", 0}}), nullptr);
    // Only the shape of the cursor answer is checked, since the test never places the pointer.
    EXPECT_TRUE(value("window|cursor_position").contains("x"));

    // Each action answers null at once and the state follows later, so every action is followed by
    // a wait; the widened width shows the maximize really took effect, not only the flag.
    ASSERT_EQ(value("window|maximize"), nullptr);
    ASSERT_TRUE(wait_until(is("window|is_maximized")));
    EXPECT_TRUE(wait_until([&] { return value("window|inner_size")["width"].get<int>() > 640 * s; }));
    ASSERT_EQ(value("window|unmaximize"), nullptr);
    ASSERT_TRUE(wait_until(isnt("window|is_maximized")));
    // Unmaximizing must restore the exact size from the definition, not merely something smaller.
    EXPECT_TRUE(wait_until([&] { return call(app, "window|inner_size").value == normal; }));
    ASSERT_EQ(value("window|toggle_maximize"), nullptr);
    ASSERT_TRUE(wait_until(is("window|is_maximized")));
    ASSERT_EQ(value("window|internal_toggle_maximize"), nullptr);
    ASSERT_TRUE(wait_until(isnt("window|is_maximized")));

    ASSERT_EQ(value("window|set_fullscreen", {{"value", true}}), nullptr);
    ASSERT_TRUE(wait_until(is("window|is_fullscreen")));
    ASSERT_EQ(value("window|set_fullscreen", {{"value", false}}), nullptr);
    ASSERT_TRUE(wait_until(isnt("window|is_fullscreen")));
    // A non-boolean value is refused with an error message instead of being read as true.
    EXPECT_EQ(call(app, "window|set_fullscreen", {{"value", "yes"}}).error,
              "The argument \"value\" of window|set_fullscreen must be true or false");

    // The developer tools open and close again.
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(app.native_window_handle("main"))));
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    ASSERT_EQ(value("webview|toggle_devtools"), nullptr);
    EXPECT_TRUE(wait_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
    ASSERT_EQ(value("webview|toggle_devtools"), nullptr);
    EXPECT_TRUE(wait_until([&] { return webkit_web_inspector_get_web_view(inspector) == nullptr; }));

    ASSERT_EQ(value("window|minimize"), nullptr);
    ASSERT_TRUE(wait_until(is("window|is_minimized")));
    ASSERT_EQ(value("window|hide"), nullptr);
    // is_visible is read once without waiting, so hide must take effect before its call returns.
    EXPECT_EQ(value("window|is_visible"), false);
}

}  // namespace
}  // namespace zarvel::shell::test_facilities
