/*
 * Drives OverlayTracker through FakePort, an in-memory TrackerPort whose clock, foreground window,
 * window table and hot-key registry the tests set directly, and whose counters, logs and apply
 * list record what the tracker asks of it. Fixture wires one tracker to one port and seeds three
 * windows: a game window (10, game.exe), an editor (20) and a window of our own process (30, pid
 * 1). It also resets the published status and targets game.exe; attach() then puts the game in
 * front and enables. Each test calls the tracker's entry points, then compares the emitted event
 * strings and the newest post_apply.
 */
#include "desktop/src/game_overlay/tracker.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

// Fake windows are written with only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace go = zarvel::game_overlay;
using namespace std::chrono_literals;

namespace {

// The defaults give an 800x600 client area at 96 DPI, which is scale 1.0 and above the tracker's
// 200x150 minimum, so most windows only set pid and exe.
struct FakeWindow {
    std::uint32_t pid = 0;
    std::optional<std::string> exe;
    go::GameGeometry geometry{0, 0, 800, 600, 96};
    bool minimised = false;
    bool glfw = false;
    std::optional<go::WindowId> owner;
};

class FakePort final : public go::TrackerPort {
public:
    go::Clock::time_point clock{};
    std::optional<go::WindowId> fg;
    std::map<go::WindowId, FakeWindow> windows;
    std::optional<go::WindowId> minecraft;
    // Bindings here are refused by register_hotkey as if another program held them; clearing the
    // set lets a later retry succeed.
    std::set<std::pair<std::uint32_t, std::uint32_t>> held_elsewhere;  // (modifiers, key)
    std::map<int, go::HotkeyBinding> registered;
    int foreground_watches = 0, minimise_watches = 0, unwatches = 0, timer_on = 0, timer_off = 0;
    std::optional<go::WindowId> location_watch;
    std::vector<std::string> events;
    std::vector<std::string> logs;
    bool overlay_exists = false;
    int created = 0, destroyed = 0;
    double created_w = 0, created_h = 0;
    bool fail_create = false;
    // There is one entry per post_apply: the update, then the open and shown flags. Tests read the
    // newest entry to see the overlay's latest state.
    std::vector<std::tuple<go::OverlayWindowUpdate, bool, bool>> applied;
    std::set<go::WindowId> marked;
    bool vulkan = false;

    go::Clock::time_point now() override { return clock; }
    std::optional<go::WindowId> foreground_window() override { return fg; }
    // Every window is its own root, so foreground and location calls name the game window itself.
    go::WindowId root_of(go::WindowId w) override { return w; }
    std::optional<go::WindowId> root_owner(go::WindowId w) override {
        auto it = windows.find(w);
        return it == windows.end() ? std::nullopt : it->second.owner;
    }
    std::optional<std::uint32_t> window_pid(go::WindowId w) override {
        auto it = windows.find(w);
        if (it == windows.end()) return std::nullopt;
        return it->second.pid;
    }
    // Pid 1 is our process. Both main window 30 and overlay window 500 use it, so the tracker has
    // to tell the overlay apart from the main window by more than the pid.
    std::uint32_t own_pid() override { return 1; }
    // Returns the exe of the first window in id order with that pid, so windows 10 and 11 of pid
    // 42 both report game.exe.
    std::optional<std::string> process_exe_name(std::uint32_t pid) override {
        for (const auto& [id, w] : windows)
            if (w.pid == pid) return w.exe;
        return std::nullopt;
    }
    bool is_glfw_window(go::WindowId w) override { return windows.contains(w) && windows[w].glfw; }
    std::optional<go::WindowId> find_minecraft_window() override { return minecraft; }
    bool is_window(go::WindowId w) override { return windows.contains(w); }
    bool is_minimised(go::WindowId w) override { return windows.contains(w) && windows[w].minimised; }
    std::optional<go::GameGeometry> read_game_geometry(go::WindowId w) override {
        if (!windows.contains(w) || windows[w].minimised) return std::nullopt;
        return windows[w].geometry;
    }
    // Refuses a binding held elsewhere or already registered under any id. That is why set_hotkeys
    // with the same combination for both keys sees the second probe fail.
    bool register_hotkey(int id, const go::HotkeyBinding& b) override {
        if (held_elsewhere.contains({b.modifiers, b.key})) return false;
        for (const auto& [other, binding] : registered)
            if (binding == b) return false;
        registered[id] = b;
        return true;
    }
    void unregister_hotkey(int id) override { registered.erase(id); }
    // The comma expression counts the call and then reports success.
    bool watch_foreground() override { return ++foreground_watches, true; }
    bool watch_minimise() override { return ++minimise_watches, true; }
    void unwatch_global() override { ++unwatches; }
    bool watch_location(go::WindowId game, std::uint32_t) override {
        location_watch = game;
        return true;
    }
    void unwatch_location() override { location_watch.reset(); }
    void set_timer(bool on) override { ++(on ? timer_on : timer_off); }
    void emit(const std::string& event, const zarvel::json::Json& payload) override {
        events.push_back(event + " " + zarvel::json::dump(payload));
    }
    bool vulkan_engaged() override { return vulkan; }
    bool overlay_window_exists() override { return overlay_exists; }
    // On success the overlay appears in the window table as window 500 with pid 1, so the tracker
    // can later see it in front. With fail_create set, it returns the error text that the tracker
    // logs.
    zarvel::Result<go::WindowId> create_overlay_window(double w, double h) override {
        if (fail_create) return zarvel::fail("no display");
        ++created;
        created_w = w, created_h = h;
        overlay_exists = true;
        windows[500] = {1, "zarvel-desktop"};
        return 500u;
    }
    void destroy_overlay_window() override {
        ++destroyed;
        overlay_exists = false;
    }
    std::optional<go::Rect> overlay_window_rect(go::WindowId) override { return overlay_rect; }
    std::optional<go::Rect> overlay_rect;
    void post_apply(const go::OverlayWindowUpdate& u, bool open, bool shown) override {
        applied.emplace_back(u, open, shown);
    }
    // Returns whether the window was newly marked, so marking the same game twice reports false
    // the second time.
    bool mark_game_window(go::WindowId g) override { return marked.insert(g).second; }
    void unmark_game_window(go::WindowId g) override { marked.erase(g); }
    void log(const std::string& line) override { logs.push_back(line); }

    std::vector<std::string> take_events() { return std::exchange(events, {}); }
    // Returns false before any apply, so an overlay never applied reads as hidden.
    bool last_shown() const { return !applied.empty() && std::get<2>(applied.back()); }
};

// Builds the exact attach event text. The detached form is fixed regardless of the other
// arguments, and scale is passed as literal text such as "1.5".
std::string attach_event(bool attached, const char* exe, bool interactive, int w, int h,
                         const char* scale = "1.0") {
    if (!attached)
        return R"(zarvel-game-overlay-attach {"attached":false,"exe":null,"interactive":false,"width":0,"height":0,"scale":1.0})";
    return std::string(R"(zarvel-game-overlay-attach {"attached":true,"exe":")") + exe + R"(","interactive":)" +
           (interactive ? "true" : "false") + R"(,"width":)" + std::to_string(w) + R"(,"height":)" +
           std::to_string(h) + R"(,"scale":)" + scale + "}";
}

struct Fixture {
    FakePort port;
    go::OverlayTracker tracker{port};
    // store_overlay_status({}) clears the status kept outside the tracker, which
    // published_overlay_status reads, so one test's attachment does not leak into the next.
    Fixture() {
        port.windows[10] = {42, "game.exe"};
        port.windows[20] = {43, "editor"};
        port.windows[30] = {1, "zarvel-desktop"};  // our own main window
        go::store_overlay_status({});
        tracker.set_targets(go::normalize_targets({"game.exe"}));
    }
    // The foreground is set before enable, so enabling finds the game in front and attaches at
    // once.
    void attach() {
        port.fg = 10;
        tracker.enable(true);
    }
};

}  // namespace

TEST(OverlayTracker, EnableTwiceWatchesOnceAndAttachesToTheGameInFront) {
    Fixture f;
    // The fields are x, y, width, height and DPI. The attach event carries only the size and scale
    // 1.0, while the applied rect keeps the position too.
    f.port.windows[10].geometry = {100, 50, 1280, 720, 96};
    f.attach();
    // The second enable must add no watch and no timer, which the counts of 1 below check.
    f.tracker.enable(true);
    EXPECT_EQ(f.port.foreground_watches, 1);
    EXPECT_EQ(f.port.timer_on, 1);
    EXPECT_TRUE(f.tracker.attached());
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{attach_event(true, "game.exe", false, 1280, 720)}));
    EXPECT_EQ(f.port.location_watch, 10u);
    EXPECT_TRUE(f.tracker.open_registered());
    EXPECT_TRUE(f.tracker.widgets_registered());
    // Open is registered with the binding {1, 192} because this fixture never called set_hotkeys.
    EXPECT_EQ(f.port.registered.at(go::kHotkeyOpen), (go::HotkeyBinding{1, 192}));
    EXPECT_EQ(go::published_overlay_status().exe, "game.exe");
    // The window is made, hidden, at the client rectangle.
    EXPECT_EQ(f.port.created, 1);
    ASSERT_FALSE(f.port.applied.empty());
    EXPECT_EQ(std::get<0>(f.port.applied.back()).rect, (go::Rect{100, 50, 1280, 720}));
    EXPECT_FALSE(f.port.last_shown());
}

TEST(OverlayTracker, MinimumSizeAndWindowsOfOtherKinds) {
    struct Case {
        std::uint32_t w, h;
        bool attached;
    };
    // Both dimensions must reach the minimum: 199 wide or 149 tall fails, and 200 by 150 attaches.
    for (const Case c : {Case{199, 150, false}, Case{200, 149, false}, Case{200, 150, true}}) {
        Fixture f;
        f.port.windows[10].geometry = {0, 0, c.w, c.h, 96};
        f.attach();
        EXPECT_EQ(f.tracker.attached(), c.attached) << c.w << "x" << c.h;
    }
    Fixture f;
    f.attach();
    f.port.take_events();
    // The overlay window in front keeps the attachment; our own main window detaches.
    f.tracker.on_timer();
    // Window 500 is the overlay made on attach. It keeps the attachment even though it shares pid
    // 1 with main window 30, which detaches as our own process.
    f.port.fg = 500;
    f.tracker.on_foreground(500);
    EXPECT_TRUE(f.tracker.attached());
    f.port.fg = 30;
    f.tracker.on_foreground(30);
    EXPECT_FALSE(f.tracker.attached());
    // Detaching publishes the fixed detached event and drops every registered hot key.
    EXPECT_EQ(f.port.take_events(), (std::vector<std::string>{attach_event(false, "", false, 0, 0)}));
    EXPECT_FALSE(f.tracker.open_registered());
    EXPECT_TRUE(f.port.registered.empty());
}

TEST(OverlayTracker, NoForegroundKeepsOnEventsAndDetachesOnTheTimer) {
    Fixture f;
    f.attach();
    f.port.fg.reset();
    // An event with no foreground keeps the attachment, while a timer tick in the same state
    // detaches, as in the NoWindow rows of overlay_target_for.
    f.tracker.on_foreground(std::nullopt);
    EXPECT_TRUE(f.tracker.attached());
    f.tracker.on_timer();
    EXPECT_FALSE(f.tracker.attached());
}

TEST(OverlayTracker, GeometryPublishesSizeAndDpiChangesOnly) {
    Fixture f;
    f.attach();
    f.port.take_events();
    f.port.windows[10].geometry = {300, 200, 800, 600, 96};  // moved only
    EXPECT_TRUE(f.tracker.take_location_slot());
    EXPECT_FALSE(f.tracker.take_location_slot());  // a burst is one pending message
    // on_location reads the new geometry. A pure move updates the applied rect but emits no event.
    f.tracker.on_location();
    EXPECT_TRUE(f.port.take_events().empty());
    EXPECT_EQ(std::get<0>(f.port.applied.back()).rect, (go::Rect{300, 200, 800, 600}));
    f.port.windows[10].geometry = {300, 200, 1024, 600, 96};
    f.tracker.on_location();
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{attach_event(true, "game.exe", false, 1024, 600)}));
    // DPI 144 over the base 96 gives scale 1.5, published even though the size did not change.
    f.port.windows[10].geometry = {300, 200, 1024, 600, 144};
    f.tracker.on_location();
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{attach_event(true, "game.exe", false, 1024, 600, "1.5")}));
    // A second window of the game in front moves the attachment.
    f.port.windows[11] = {42, "game.exe", {0, 0, 640, 480, 96}};
    f.port.fg = 11;
    f.tracker.on_foreground(11);
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{attach_event(true, "game.exe", false, 640, 480)}));
    // The hook follows the newer window 11 of the same game.
    EXPECT_EQ(f.tracker.hook_game_window(), 11u);
    // The game window closes: the next tick detaches.
    f.port.windows.erase(11);
    // is_window is now false for 11, so the timer's check detaches.
    f.tracker.on_timer();
    EXPECT_FALSE(f.tracker.attached());
}

TEST(OverlayTracker, HotKeysProbeStoreAndRetry) {
    Fixture f;
    // Same combination twice: the open probe holds it when the widgets probe tries.
    auto reply = f.tracker.set_hotkeys(go::HotkeyBinding{2, 65}, go::HotkeyBinding{2, 65});
    EXPECT_TRUE(reply.open_ok);
    EXPECT_FALSE(reply.widgets_ok);
    EXPECT_TRUE(f.port.registered.empty());  // probes released; nothing while detached
    reply = f.tracker.set_hotkeys(std::nullopt, std::nullopt);
    EXPECT_TRUE(reply.open_ok && reply.widgets_ok);

    // Held by another program: false, still stored, taken by the timer once released.
    f.port.held_elsewhere = {{4, 112}};
    // The open binding {2, 80} registers, while widgets {4, 112} is refused because another
    // program holds it, yet it is kept for later retries.
    reply = f.tracker.set_hotkeys(go::HotkeyBinding{2, 80}, go::HotkeyBinding{4, 112});
    EXPECT_TRUE(reply.open_ok);
    EXPECT_FALSE(reply.widgets_ok);
    f.attach();
    EXPECT_TRUE(f.tracker.open_registered());
    EXPECT_FALSE(f.tracker.widgets_registered());
    // Each tick retries the stored widgets binding: it fails while the combination is held and
    // succeeds on the first tick after the set is cleared.
    f.tracker.on_timer();
    EXPECT_FALSE(f.tracker.widgets_registered());
    f.port.held_elsewhere.clear();
    f.tracker.on_timer();
    EXPECT_TRUE(f.tracker.widgets_registered());
    EXPECT_EQ(f.port.registered.at(go::kHotkeyWidgets), (go::HotkeyBinding{4, 112}));
    f.port.take_events();
    // The widgets hot key emits a toggle event with a null payload.
    f.tracker.on_hotkey(go::kHotkeyWidgets);
    EXPECT_EQ(f.port.take_events(), (std::vector<std::string>{"zarvel-game-overlay-toggle-widgets null"}));
}

TEST(OverlayTracker, PendingOpenUntilReady) {
    // A press before ready is kept as a pending open. ready honours it only within 5 s of the
    // press, so waits of 3 s and 5 s open the panel and 6 s does not.
    for (const auto wait : {3s, 5s, 6s}) {
        Fixture f;
        f.attach();
        f.tracker.on_hotkey(go::kHotkeyOpen);  // not ready: recorded
        EXPECT_FALSE(f.tracker.panel_open());
        f.port.clock += wait;
        f.tracker.ready();
        EXPECT_EQ(f.tracker.panel_open(), wait <= 5s) << wait.count();
    }
    Fixture f;
    f.attach();
    f.tracker.on_hotkey(go::kHotkeyOpen);
    f.tracker.on_hotkey(go::kHotkeyOpen);  // the second press cancels
    // ready finds nothing pending after the cancelling second press.
    f.tracker.ready();
    EXPECT_FALSE(f.tracker.panel_open());
}

TEST(OverlayTracker, ShownOnlyWhenReadyAndWithContentOrOpen) {
    Fixture f;
    // At 144 DPI the scale is 1.5, so the overlay window is created at 1920/1.5 by 1080/1.5 = 1280
    // by 720. The applied rect stays at the game's 1920 by 1080.
    f.port.windows[10].geometry = {10, 20, 1920, 1080, 144};
    f.attach();
    EXPECT_DOUBLE_EQ(f.port.created_w, 1280);
    EXPECT_DOUBLE_EQ(f.port.created_h, 720);
    EXPECT_EQ(std::get<0>(f.port.applied.back()).rect, (go::Rect{10, 20, 1920, 1080}));
    f.tracker.set_content(true);
    EXPECT_FALSE(f.port.last_shown());  // not ready yet
    f.port.take_events();
    // ready shows the window because content was set earlier, flags the show as a visibility
    // change and republishes the attach event with scale 1.5.
    f.tracker.ready();
    EXPECT_TRUE(f.port.last_shown());
    EXPECT_EQ(std::get<0>(f.port.applied.back()).visible_change, true);
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{attach_event(true, "game.exe", false, 1920, 1080, "1.5")}));
    // Hiding with no panel open asks the window to trim while hidden.
    f.tracker.set_content(false);
    EXPECT_FALSE(f.port.last_shown());
    EXPECT_TRUE(std::get<0>(f.port.applied.back()).trim_when_hidden);

    // Open: marked, interactive, focus requested; closing by the hot key gives the focus back.
    f.tracker.on_hotkey(go::kHotkeyOpen);
    EXPECT_TRUE(f.tracker.panel_open());
    EXPECT_TRUE(f.port.marked.contains(10));
    EXPECT_TRUE(f.port.last_shown());
    EXPECT_TRUE(std::get<0>(f.port.applied.back()).focus);
    EXPECT_EQ(std::get<0>(f.port.applied.back()).open_change, true);
    f.tracker.set_open_command(true);  // twice: one mode event
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{R"(zarvel-game-overlay-mode {"interactive":true})"}));
    EXPECT_TRUE(go::published_overlay_status().interactive);
    // Closing by hot key unmarks the game and hands focus back to game window 10.
    f.tracker.on_hotkey(go::kHotkeyOpen);
    EXPECT_FALSE(f.tracker.panel_open());
    EXPECT_TRUE(f.port.marked.empty());
    EXPECT_TRUE(std::get<0>(f.port.applied.back()).restore_focus);
    EXPECT_EQ(std::get<0>(f.port.applied.back()).focus_target, 10u);
}

TEST(OverlayTracker, MinimisingClosesThePanelAndKeepsTheAttachment) {
    Fixture f;
    f.attach();
    f.tracker.ready();
    f.tracker.set_open_command(true);
    f.port.take_events();
    f.port.windows[10].minimised = true;
    // Minimising closes the panel and publishes interactive false. It does not restore focus to
    // the minimised game, and it leaves the attachment in place.
    f.tracker.on_minimise(true);
    EXPECT_FALSE(f.tracker.panel_open());
    EXPECT_TRUE(f.tracker.attached());
    EXPECT_FALSE(f.port.last_shown());
    EXPECT_FALSE(std::get<0>(f.port.applied.back()).restore_focus);
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{R"(zarvel-game-overlay-mode {"interactive":false})"}));
    f.tracker.set_open_command(true);  // minimised: cannot open
    EXPECT_FALSE(f.tracker.panel_open());
    f.port.windows[10].minimised = false;
    f.tracker.on_minimise(false);
    // Once the game is restored, content alone shows the overlay again.
    f.tracker.set_content(true);
    EXPECT_TRUE(f.port.last_shown());
}

TEST(OverlayTracker, SwitchingOffWithThePanelOpen) {
    Fixture f;
    f.attach();
    f.tracker.ready();
    f.tracker.set_open_command(true);
    f.port.take_events();
    // Disabling with the panel open publishes the mode change before the detach event. It then
    // destroys the window, drops the global watches and stops the timer.
    f.tracker.enable(false);
    EXPECT_EQ(f.port.take_events(),
              (std::vector<std::string>{R"(zarvel-game-overlay-mode {"interactive":false})",
                                        attach_event(false, "", false, 0, 0)}));
    EXPECT_EQ(f.port.destroyed, 1);
    EXPECT_EQ(f.port.unwatches, 1);
    EXPECT_EQ(f.port.timer_off, 1);
    EXPECT_FALSE(f.tracker.window_created());
    // Targets and bindings survive: switching on again attaches with a new window.
    f.tracker.enable(true);
    EXPECT_TRUE(f.tracker.attached());
    EXPECT_EQ(f.port.created, 2);
}

TEST(OverlayTracker, PageThatNeverSaysReadyIsRemadeThreeTimes) {
    Fixture f;
    f.attach();
    // Made at 0 s; remade at 20, 41 and 62 s (each new window is made at the next tick); given up at 83 s.
    for (int k = 0; k < 100; ++k) {
        f.port.clock += 1s;
        f.tracker.on_timer();
    }
    // Three remakes destroy three windows. The fourth window, made at 63 s, is not destroyed when
    // the tracker gives up at 83 s; the give-up is the last of four log lines.
    EXPECT_EQ(f.port.destroyed, 3);
    EXPECT_EQ(f.port.created, 4);
    ASSERT_EQ(f.port.logs.size(), 4u);
    EXPECT_EQ(
        f.port.logs.back(),
        "[game-overlay] the overlay page never said it was ready; giving up until it's turned on again");
    // Once the tracker has given up, no window is made even a minute later.
    f.port.clock += 60s;
    f.tracker.on_timer();
    EXPECT_EQ(f.port.created, 4);
}

TEST(OverlayTracker, CreationFailureWaitsFiveSeconds) {
    Fixture f;
    f.port.fail_create = true;
    f.attach();
    EXPECT_EQ(f.port.logs,
              (std::vector<std::string>{"[game-overlay] couldn't make the overlay window: no display"}));
    f.port.fail_create = false;
    // The 5 s wait counts from the failed attempt at time 0: a tick at 4 s makes nothing, and a
    // tick at 5 s retries and succeeds.
    f.port.clock += 4s;
    f.tracker.on_timer();
    EXPECT_EQ(f.port.created, 0);
    f.port.clock += 1s;
    f.tracker.on_timer();
    EXPECT_EQ(f.port.created, 1);
}

TEST(OverlayTracker, MinecraftWindowTargetAndVulkanHidesWidgets) {
    Fixture f;
    // Window 40 is a GLFW window of a process named java, which is not in the target list by name.
    // It attaches only through the Minecraft window target.
    f.port.windows[40] = {77, "java", {0, 0, 854, 480, 96}, false, true};
    f.port.minecraft = 40;
    f.tracker.set_targets(go::normalize_targets({"window:minecraft"}));
    f.port.vulkan = true;
    f.port.fg = 40;
    f.tracker.enable(true);
    // The status names the target as window:minecraft rather than an exe name.
    EXPECT_EQ(go::published_overlay_status().exe, "window:minecraft");
    f.tracker.ready();
    f.tracker.set_content(true);
    EXPECT_FALSE(f.port.last_shown());  // the layer draws the widgets inside the game
    // Opening the panel shows the window even while the Vulkan layer is engaged.
    f.tracker.set_open_command(true);
    EXPECT_TRUE(f.port.last_shown());
}
