// The Minecraft window as game detection sees it over a real X server (Xvfb): a GLFW window titled
// "Minecraft…" with an icon, shown by a child process.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "desktop/src/activity_detect/activity_scan.hpp"
#include "desktop/src/activity_detect/png_image.hpp"
#include "desktop/src/game_detection/installed_games.hpp"
#include "desktop/src/game_detection/running_games.hpp"
#include "desktop/src/game_overlay/minecraft_window.hpp"

namespace ad = zarvel::activity_detect;
namespace gd = zarvel::game_detection;
namespace go = zarvel::game_overlay;

namespace {

// Returns 0 when the server gives no reply; the reply is freed either way.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

// Shows the window, says "up" on the pipe, and keeps it until the pipe closes.
pid_t show_window(const char* cls, const char* title) {
    // ready lets the child tell the parent the window is mapped; hold is what the child blocks on
    // afterwards.
    int ready[2];
    int hold[2];
    // Pipe failure returns -1 before any fork.
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return -1;
    const pid_t pid = ::fork();
    // Parent: closes the ends it does not use and blocks on one byte from the child, so the window
    // exists before the test looks for it.
    if (pid != 0) {
        ::close(ready[1]);
        ::close(hold[0]);
        char b;
        [[maybe_unused]] auto r = ::read(ready[0], &b, 1);
        ::close(ready[0]);
        return pid;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 854, 480, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    // WM_CLASS holds two NUL-terminated strings, instance then class; both are set to cls.
    std::string wm_class = std::string(cls) + '\0' + cls + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(std::strlen(title)), title);
    // _NET_WM_ICON is width, height, then one 32-bit ARGB value per pixel; 0xFF336699 is opaque
    // with red 0x33, green 0x66, blue 0x99.
    std::vector<std::uint32_t> icon = {32, 32};
    for (int k = 0; k < 32 * 32; ++k) icon.push_back(0xFF336699u);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                        static_cast<std::uint32_t>(icon.size()), icon.data());
    xcb_map_window(c, w);
    // A round trip makes the server handle every earlier request before the child signals ready.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    [[maybe_unused]] auto r = ::write(ready[1], "u", 1);
    char b;
    [[maybe_unused]] auto r2 = ::read(hold[0], &b, 1);  // until the test ends
    // _exit ends the child without running the test framework's exit handlers in the forked copy.
    _exit(0);
}

}  // namespace

TEST(MinecraftWindowX11, DetectionInstalledGamesAndTheActivityIcon) {
    // Needs a running X server named by DISPLAY.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_FALSE(go::find_minecraft_window());  // nothing shown yet

    // A window with a non-GLFW class is not the game window, even with a game-like title.
    const pid_t other = show_window("firefox", "Minecraft Wiki");  // not a GLFW window
    EXPECT_FALSE(go::find_minecraft_window());
    const pid_t game = show_window("GLFW30", "Minecraft 1.20.1");
    const auto window = go::find_minecraft_window();
    ASSERT_TRUE(window);

    // Running games: the window entry comes last.
    const auto snapshot = gd::detect_running_games();
    ASSERT_FALSE(snapshot.detected.empty());
    const auto& last = snapshot.detected.back();
    EXPECT_EQ(last.id, "minecraft");
    EXPECT_EQ(last.process_name, "minecraft-window");
    EXPECT_EQ(last.confidence, 98);
    EXPECT_EQ(last.source, "window-scan");

    // Installed games: Minecraft through its window alone.
    EXPECT_TRUE(gd::minecraft_installed([] { return go::find_minecraft_window().has_value(); }));

    // The activity scan: the window entry with the window's icon.
    const auto scan = ad::scan_activity();
    bool entry = false;
    for (const auto& e : scan.running) entry = entry || (e.source == "window" && e.catalog_id == "minecraft");
    EXPECT_TRUE(entry);
    ASSERT_TRUE(scan.icons.contains("window:minecraft"));
    const auto png = zarvel::base64_decode(scan.icons.at("window:minecraft"));
    ASSERT_TRUE(png);
    const auto image = ad::decode_png(*png, 256);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 32u);
    // The first decoded pixel must be the icon's colour in RGBA order: 0x33, 0x66, 0x99, then
    // alpha 0xFF.
    EXPECT_EQ(std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4),
              (std::vector<std::uint8_t>{0x33, 0x66, 0x99, 0xFF}));

    ::kill(game, SIGTERM);
    ::kill(other, SIGTERM);
    ::waitpid(game, nullptr, 0);
    ::waitpid(other, nullptr, 0);
}
