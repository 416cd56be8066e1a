// The windows facility on a real X server: the listing order, the window properties, monitors and
// pictures, with test windows made by a connection of the test's own (no window manager runs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/windows.hpp"
#include "tests/support/x_windows/x_test_windows.hpp"

namespace zarvel {
namespace {

namespace w = platform::windows;
using test::TestWindows;
using test::TestWindowSpec;

// Returns the index of id in the list, or list.size() when id is absent; the tests use that value
// to assert a window is not listed.
std::size_t position(const std::vector<w::WindowId>& list, w::WindowId id) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), id) - list.begin());
}

// The colour at (x, y) of a picture as 0xRRGGBB.
std::uint32_t pixel(const w::Image& image, std::uint32_t x, std::uint32_t y) {
    // Pixels are 4 bytes each, in blue, green, red, alpha order, with rows of exactly width × 4
    // bytes. Alpha is dropped. For example, (1, 0) starts at byte 4 and gives red from p[2].
    const std::uint8_t* p = image.bgra.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// With no window manager running, stacking follows creation order. Override-redirect and unmapped
// windows are left out, while an iconic window keeps its place in the stack.
TEST(PlatformWindows, ListsApplicationWindowsBottomMostFirst) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto a = x.create({.title = "A"});
    const auto b = x.create({.title = "B"});
    const auto popup = x.create({.title = "popup", .override_redirect = true});
    const auto hidden = x.create({.title = "hidden", .map = false});
    const auto iconic = x.create({.title = "iconic", .iconic = true});
    const auto c = x.create({.title = "C"});

    auto list = w::list_windows();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(position(*list, popup), list->size());
    EXPECT_EQ(position(*list, hidden), list->size());
    ASSERT_LT(position(*list, c), list->size());
    EXPECT_LT(position(*list, a), position(*list, b));
    EXPECT_LT(position(*list, b), position(*list, iconic));
    EXPECT_LT(position(*list, iconic), position(*list, c));

    // Raising a puts it on top, after c. Lowering c then puts it below b.
    x.raise(a);
    list = w::list_windows();
    ASSERT_TRUE(list);
    EXPECT_GT(position(*list, a), position(*list, c));
    x.lower(c);
    list = w::list_windows();
    ASSERT_TRUE(list);
    EXPECT_LT(position(*list, c), position(*list, b));
}

TEST(PlatformWindows, ReadsTitlesClassesStatesTypesAndOwners) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto utf8 = x.create({.title = "Grüße ✓", .instance = "editor", .class_name = "Editor",
                                .x = 30, .y = 40, .width = 320, .height = 200, .net_wm_pid = 4242u});
    // With latin1_title the title is stored in Latin-1, so "\xe9" must come back as the UTF-8 "é".
    const auto latin1 = x.create({.title = "Caf\xe9", .latin1_title = true});
    const auto iconic = x.create({.title = "iconic", .iconic = true, .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
    const auto classless = x.create({.title = "", .instance = "", .class_name = ""});

    EXPECT_EQ(w::title(utf8).value(), "Grüße ✓");
    EXPECT_EQ(w::title(latin1).value(), "Café");
    EXPECT_EQ(w::title(classless).value(), "");
    const auto cls = w::window_class(utf8).value();
    EXPECT_EQ(cls.instance, "editor");
    EXPECT_EQ(cls.name, "Editor");
    EXPECT_EQ(w::application_name(utf8).value(), "Editor");
    // No class: the owning process's own name.
    EXPECT_EQ(w::application_name(classless).value(), w::process_name(static_cast<std::uint32_t>(getpid())).value());

    EXPECT_FALSE(w::is_minimised(utf8).value());
    EXPECT_TRUE(w::is_minimised(iconic).value());
    EXPECT_TRUE(w::is_viewable(utf8).value());
    EXPECT_EQ(w::window_types(iconic).value(), std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
    EXPECT_TRUE(w::window_types(utf8).value().empty());

    // The server knows the owner; the client's own claim is only a claim.
    EXPECT_EQ(w::owner_pid(utf8).value(), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(w::net_wm_pid(utf8).value(), std::optional<std::uint32_t>(4242u));
    EXPECT_EQ(w::net_wm_pid(latin1).value(), std::nullopt);

    EXPECT_EQ(w::geometry(utf8).value(), (w::Rect{30, 40, 320, 200}));
    EXPECT_EQ(w::frame_bounds(utf8).value(), (w::Rect{30, 40, 320, 200}));
    x.set_cardinals(utf8, "_NET_FRAME_EXTENTS", {2, 3, 20, 4});  // left, right, top, bottom
    // The extents grow the rectangle: x is 30 − 2 = 28, y is 40 − 20 = 20, width is 320 + 2 + 3 =
    // 325 and height is 200 + 20 + 4 = 224.
    EXPECT_EQ(w::frame_bounds(utf8).value(), (w::Rect{28, 20, 325, 224}));

    x.focus(latin1);
    EXPECT_EQ(w::active_window().value(), std::optional<w::WindowId>(latin1));

    // After the window is destroyed, each query returns the same error sentence instead of a stale
    // value.
    x.destroy(utf8);
    const std::string gone = "The window no longer exists";
    auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error(); };
    EXPECT_EQ(error_of(w::title(utf8)), gone);
    EXPECT_EQ(error_of(w::geometry(utf8)), gone);
    EXPECT_EQ(error_of(w::owner_pid(utf8)), gone);
    EXPECT_EQ(error_of(w::window_class(utf8)), gone);
}

TEST(PlatformWindows, MonitorsFromRandr) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    auto one = w::list_monitors();
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one->size(), 1u);
    // The test server has a single 1920×1080 output named "screen".
    EXPECT_EQ((*one)[0].bounds, (w::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ((*one)[0].output_name, "screen");
    EXPECT_EQ((*one)[0].mode, (w::Size{1920, 1080}));
    const auto output_id = (*one)[0].id;

    // Two monitors on the one screen: the left one takes the output, the right one has none.
    ASSERT_TRUE(x.add_monitor("left", 0, 0, 1280, 1080, true, true));
    ASSERT_TRUE(x.add_monitor("right", 1280, 0, 640, 1080, false, false));
    auto two = w::list_monitors();
    // The monitors are removed before the asserts, so a failed ASSERT cannot leave them behind for
    // the final count.
    x.remove_monitor("left");
    x.remove_monitor("right");
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 2u);
    // The listing order is not fixed, so each monitor is picked out by name.
    const auto& left = (*two)[0].name == "left" ? (*two)[0] : (*two)[1];
    const auto& right = (*two)[0].name == "left" ? (*two)[1] : (*two)[0];
    EXPECT_EQ(left.id, output_id);
    EXPECT_TRUE(left.primary);
    EXPECT_EQ(left.bounds, (w::Rect{0, 0, 1280, 1080}));
    EXPECT_EQ(left.mode, (w::Size{1920, 1080}));
    EXPECT_NE(right.id, output_id);
    EXPECT_FALSE(right.primary);
    EXPECT_EQ(right.bounds, (w::Rect{1280, 0, 640, 1080}));
    EXPECT_EQ(right.output_name, "");
    EXPECT_EQ(right.mode, std::nullopt);

    // Once both added monitors are removed, only the screen's own monitor remains.
    EXPECT_EQ(w::list_monitors().value().size(), 1u);
}

TEST(PlatformWindows, PicturesOfWindowsAndAreas) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    // The window is 200×100 red at (100, 100), and a 10×10 green square covers its top-left
    // corner.
    const auto red = x.create({.title = "red", .x = 100, .y = 100, .width = 200, .height = 100, .color = 0xFF0000});
    x.fill_rect(red, 0x00FF00, 0, 0, 10, 10);

    auto image = w::capture_window(red);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 200u);
    EXPECT_EQ(image->height, 100u);
    EXPECT_EQ(pixel(*image, 0, 0), 0x00FF00u);
    EXPECT_EQ(pixel(*image, 199, 99), 0xFF0000u);
    // Byte 3 is alpha, which is fully opaque in a window picture.
    EXPECT_EQ(image->bgra[3], 0xFF);

    auto area = w::capture_area({95, 95, 20, 20});
    ASSERT_TRUE(area) << area.error();
    EXPECT_EQ(area->width, 20u);
    // The area starts at (95, 95), so its point (10, 10) lies inside the green square at the
    // window's (5, 5).
    EXPECT_EQ(pixel(*area, 10, 10), 0x00FF00u);  // (105, 105) on screen

    const auto unmapped = x.create({.title = "unmapped", .map = false});
    EXPECT_FALSE(w::capture_window(unmapped));
    // An unmapped window and a zero-width area both give errors rather than empty pictures.
    EXPECT_FALSE(w::capture_area({0, 0, 0, 10}));
}

TEST(PlatformWindows, CoveredWindowKeepsItsOwnPicture) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto below = x.create({.title = "below", .x = 0, .y = 0, .width = 300, .height = 200, .color = 0x0000FF});
    // The capture is opened before the cover exists. Grabbing then returns the window's own
    // pixels, including those drawn while covered, rather than the cover's yellow.
    auto capture = w::Capture::open_window(below);
    ASSERT_TRUE(capture) << capture.error();
    x.create({.title = "cover", .x = 0, .y = 0, .width = 300, .height = 200, .color = 0xFFFF00});
    x.fill_rect(below, 0xFF00FF, 50, 50, 20, 20);  // drawn while covered

    w::Image image;
    ASSERT_TRUE(capture->grab(image));
    EXPECT_EQ(pixel(image, 10, 10), 0x0000FFu);
    EXPECT_EQ(pixel(image, 55, 55), 0xFF00FFu);
}

TEST(PlatformWindows, ChangesAreReportedOnlyWhenSomethingWasDrawn) {
    using namespace std::chrono_literals;
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto win = x.create({.title = "drawn", .width = 160, .height = 120});
    auto capture = w::Capture::open_window(win);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_TRUE(capture->wait_for_change(0ms).value());  // the first picture is always due
    w::Image image;
    ASSERT_TRUE(capture->grab(image));
    // The first grab consumed the pending change. With nothing drawn since, the wait times out and
    // returns false.
    EXPECT_FALSE(capture->wait_for_change(150ms).value());

    x.fill_rect(win, 0xFFFFFF, 5, 5, 5, 5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture->wait_for_change(2s).value());
    // Drawing wakes the wait well before its 2 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(capture->grab(image));
    EXPECT_EQ(pixel(image, 6, 6), 0xFFFFFFu);
    // The grab consumed the change, so nothing is due until more drawing happens.
    EXPECT_FALSE(capture->wait_for_change(100ms).value());

    // A screen area sees drawing inside windows on it.
    auto area = w::Capture::open_area({0, 0, 400, 400});
    ASSERT_TRUE(area) << area.error();
    EXPECT_TRUE(area->wait_for_change(0ms).value());
    EXPECT_FALSE(area->wait_for_change(100ms).value());
    x.fill_rect(win, 0x000000, 20, 20, 5, 5);
    EXPECT_TRUE(area->wait_for_change(2s).value());

    x.destroy(win);
    // Once the window is gone, waiting returns an error instead of false.
    auto gone = capture->wait_for_change(500ms);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "The window no longer exists");
}

}  // namespace
}  // namespace zarvel
