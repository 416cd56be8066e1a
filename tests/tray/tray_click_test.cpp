// What each tray icon click does and where the panel opens beside the icon.
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/src/desktop_tray/tray_click.hpp"

namespace zarvel::desktop_tray {
namespace {

using tray::Button;
using tray::ClickKind;

// Pairs each click kind with a button and the action it should trigger: a release of the left or
// right button toggles the panel, a double click shows main only for the left button, and every
// press or middle release does nothing.
TEST(TrayClick, ReleaseTogglesThePanelAndALeftDoubleClickShowsMain) {
    struct Case {
        ClickKind kind;
        Button button;
        TrayAction action;
    };
    const Case cases[] = {
        {ClickKind::release, Button::left, TrayAction::toggle_panel},
        {ClickKind::release, Button::right, TrayAction::toggle_panel},
        {ClickKind::release, Button::middle, TrayAction::none},
        {ClickKind::press, Button::left, TrayAction::none},
        {ClickKind::press, Button::right, TrayAction::none},
        {ClickKind::double_click, Button::left, TrayAction::show_main},
        {ClickKind::double_click, Button::right, TrayAction::none},
        {ClickKind::double_click, Button::middle, TrayAction::none},
    };
    for (const auto& c : cases) {
        // Every case uses the same position, so only the kind and the button vary the expected
        // action.
        tray::Click click{c.kind, c.button, 10, 20, std::nullopt};
        // Kind and button are printed as integers to identify the failing row.
        EXPECT_EQ(tray_action(click), c.action) << int(c.kind) << " " << int(c.button);
    }
}

TEST(TrayPanelPlacement, BesideTheClickInsideTheWorkArea) {
    // Bounds, then work area, then scale: the bar-below work area stops at y 1040, and the
    // bar-on-top one starts at y 40 with the same height.
    const MonitorArea bottom_bar{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
    const MonitorArea top_bar{{0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1.0};
    struct Case {
        const char* what;
        std::vector<MonitorArea> monitors;
        double x, y;
        bool idle;
        std::optional<PanelPlacement> expected;
    };
    // Worked example, bar below at scale 1: in a call the panel is 344 x 438, so x = 1800 - 344 =
    // 1456 and y = 1040 - 438 - 8 = 594; idle it is 388 high, giving 644. With the bar on top, y =
    // 40 + 8 = 48. The 8 pixel gap becomes 12 at scale 1.5.
    const std::vector<Case> cases = {
        {"in a call, taskbar below",
         {bottom_bar},
         1800,
         1060,
         false,
         PanelPlacement{1456, 594, 344, 438, 28, 1.0}},
        {"idle, taskbar below", {bottom_bar}, 1800, 1060, true, PanelPlacement{1456, 644, 344, 388, 28, 1.0}},
        {"taskbar on top: opens below",
         {top_bar},
         1800,
         20,
         true,
         PanelPlacement{1456, 48, 344, 388, 28, 1.0}},
        {"near the left edge", {bottom_bar}, 3, 1060, true, PanelPlacement{8, 644, 344, 388, 28, 1.0}},
        {"work area smaller than the panel",
         {MonitorArea{{0, 0, 300, 200}, {0, 0, 300, 200}, 1.0}},
         150,
         100,
         false,
         PanelPlacement{8, 8, 284, 184, 28, 1.0}},
        {"tiny work area: never below one pixel",
         {MonitorArea{{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0}},
         5,
         5,
         false,
         PanelPlacement{8, 8, 1, 1, 28, 1.0}},
        {"scale 1.1",
         {MonitorArea{{0, 0, 3000, 2000}, {0, 0, 3000, 2000}, 1.1}},
         2900,
         1990,
         false,
         PanelPlacement{2900 - 378, 1990 - 481 - 8, 378, 481, 31, 1.1}},
        {"scale 1.1 idle",
         {MonitorArea{{0, 0, 3000, 2000}, {0, 0, 3000, 2000}, 1.1}},
         100,
         1990,
         true,
         PanelPlacement{100, 1990 - 426 - 8, 378, 426, 31, 1.1}},
        {"scale 1.5",
         {MonitorArea{{0, 0, 3000, 2000}, {0, 0, 3000, 2000}, 1.5}},
         2900,
         1990,
         false,
         PanelPlacement{2900 - 516, 1990 - 657 - 12, 516, 657, 42, 1.5}},
        {"second monitor, left of the first",
         {bottom_bar, MonitorArea{{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 984}, 1.0}},
         -10,
         1000,
         true,
         PanelPlacement{-10 - 344, 984 - 388 - 8, 344, 388, 28, 1.0}},
        {"on no monitor", {bottom_bar}, 5000, 10, true, std::nullopt},
        {"no monitors", {}, 10, 10, true, std::nullopt},
        {"right edge is outside the bounds", {bottom_bar}, 1920, 10, true, std::nullopt},
        {"NaN click reads as 0,0",
         {bottom_bar},
         std::nan(""),
         std::nan(""),
         true,
         PanelPlacement{8, 8, 344, 388, 28, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The click picks the monitor whose bounds contain it, and the right edge counts as
        // outside, so x 1920 finds none.
        auto placed = place_tray_panel(c.x, c.y, c.monitors, c.idle);
        // A fatal assertion here returns from the test, so the code below never reads a missing
        // expected value.
        ASSERT_EQ(placed.has_value(), c.expected.has_value());
        if (placed) {
            // The scale in the expected placement is not compared, only position, size and corner.
            EXPECT_EQ(placed->x, c.expected->x);
            EXPECT_EQ(placed->y, c.expected->y);
            EXPECT_EQ(placed->width, c.expected->width);
            EXPECT_EQ(placed->height, c.expected->height);
            EXPECT_EQ(placed->corner, c.expected->corner);
        }
    }
}

}  // namespace
}  // namespace zarvel::desktop_tray
