// The frame and pop-out sequences over recorded window operations, with a failure put in at
// each step.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/src/native_frame/native_frame.hpp"

namespace zarvel::native_frame {
namespace {

// Window operations that record each step and fail the one named `failing`.
struct FakeWindow {
    // Step names in call order, compared whole against the expected traces; is_maximized records
    // itself directly, every other operation goes through step.
    std::vector<std::string> trace;
    // A prefix of a step name: each recorded step starting with it fails, so "on_top" hits both
    // "on_top on" and "on_top off".
    std::string failing;
    bool maximized = false;
    // Makes is_maximized fail while leaving maximized as it is, so the code under test never sees
    // a true value.
    bool maximized_query_fails = false;
    PhysicalSize size{1280, 720};
    PhysicalPosition position{100, 50};
    // A 1920x1080 monitor at the origin with scale 1.0, which puts the pop-out at 1524,48; reset
    // it to make current_monitor answer with no monitor.
    std::optional<Monitor> monitor = Monitor{{0, 0, 1920, 1080}, 1.0};

    Status step(const std::string& name) {
        trace.push_back(name);
        // The prefix match lets the short names in the failure tests hit steps that carry
        // arguments; the emptiness check is needed because every string starts with the empty
        // string, so a default FakeWindow would otherwise fail at its first step.
        if (name.starts_with(failing) && !failing.empty()) return fail("shell: " + failing + " failed");
        return {};
    }

    WindowOps ops() {
        WindowOps o;
        // is_maximized does not go through step, so `failing` can never name it; only
        // maximized_query_fails makes it fail.
        o.is_maximized = [this]() -> Result<bool> {
            trace.push_back("is_maximized");
            if (maximized_query_fails) return fail("no state");
            return maximized;
        };
        o.maximize = [this] {
            auto s = step("maximize");
            // The flag changes only on success, so a failed maximize or unmaximize leaves the
            // recorded state as it was.
            if (s) maximized = true;
            return s;
        };
        o.unmaximize = [this] {
            auto s = step("unmaximize");
            if (s) maximized = false;
            return s;
        };
        o.inner_size = [this]() -> Result<PhysicalSize> {
            // Size and position are read through step too, so a test can fail the geometry read
            // itself.
            if (auto s = step("inner_size"); !s) return fail(s.error());
            return size;
        };
        o.outer_position = [this]() -> Result<PhysicalPosition> {
            if (auto s = step("outer_position"); !s) return fail(s.error());
            return position;
        };
        // The doubles are truncated to int for the trace, so 280.0 shows as "280".
        o.set_min_size_logical = [this](double w, double h) {
            return step("min_size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
        };
        o.set_size_logical = [this](double w, double h) {
            return step("size_logical " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
        };
        o.set_size_physical = [this](std::uint32_t w, std::uint32_t h) {
            return step("size_physical " + std::to_string(w) + "x" + std::to_string(h));
        };
        o.set_position_physical = [this](std::int32_t x, std::int32_t y) {
            return step("position " + std::to_string(x) + "," + std::to_string(y));
        };
        o.current_monitor = [this]() -> Result<std::optional<Monitor>> {
            if (auto s = step("current_monitor"); !s) return fail(s.error());
            return monitor;
        };
        o.set_always_on_top = [this](bool on) { return step(std::string("on_top ") + (on ? "on" : "off")); };
        return o;
    }
};

using Trace = std::vector<std::string>;

// Entering from a maximized window: query, unmaximize so the normal geometry is read, read size
// then position, lower the minimum size before shrinking to 380x300 logical, then find the
// monitor, move there and go on top.
const Trace kEnterMaximized = {"is_maximized",    "unmaximize",       "inner_size",
                               "outer_position",  "min_size 280x220", "size_logical 380x300",
                               "current_monitor", "position 1524,48", "on_top on"};
// Leaving with saved geometry: off top first, minimum size back to 800x520, then the saved
// 1280x720 and 100,50 in physical units, and maximize last because the saved geometry says the
// window was maximized.
const Trace kLeaveSaved = {"on_top off", "min_size 800x520", "size_physical 1280x720", "position 100,50",
                           "maximize"};

TEST(VoicePopout, EnterOnMaximizedSavesNormalGeometryAndLeaveRestoresIt) {
    FakeWindow w;
    w.maximized = true;
    PopoutSlot slot;
    ASSERT_TRUE(voice_popout("main", true, w.ops(), slot));
    EXPECT_EQ(w.trace, kEnterMaximized);
    // The saved size and position are the FakeWindow defaults read after unmaximize, with
    // was_maximized true from the first query.
    EXPECT_EQ(**slot.lock(), (PopoutGeometry{{1280, 720}, {100, 50}, true}));

    w.trace.clear();
    ASSERT_TRUE(voice_popout("main", false, w.ops(), slot));
    EXPECT_EQ(w.trace, kLeaveSaved);
    EXPECT_TRUE(w.maximized);
    EXPECT_FALSE(slot.lock()->operator*().has_value());

    // A second leave restores nothing.
    w.trace.clear();
    ASSERT_TRUE(voice_popout("main", false, w.ops(), slot));
    // With the slot empty, leave still drops on-top and restores the minimum size, but sets no
    // size or position and does not maximize.
    EXPECT_EQ(w.trace, (Trace{"on_top off", "min_size 800x520"}));
}

// Entering again while geometry is saved skips the query, unmaximize and both reads, so the
// popped-out size and position never replace the first geometry.
TEST(VoicePopout, EnterTwiceKeepsTheFirstGeometry) {
    FakeWindow w;
    PopoutSlot slot;
    ASSERT_TRUE(voice_popout("main", true, w.ops(), slot));
    // Makes the window look popped out, which is what a second read would capture if it ran.
    w.size = {380, 300};
    w.position = {1524, 48};
    w.trace.clear();
    ASSERT_TRUE(voice_popout("main", true, w.ops(), slot));
    EXPECT_EQ(w.trace, (Trace{"min_size 280x220", "size_logical 380x300", "current_monitor",
                              "position 1524,48", "on_top on"}));
    w.trace.clear();
    ASSERT_TRUE(voice_popout("main", false, w.ops(), slot));
    // No maximize step, since the first enter found the window not maximized.
    EXPECT_EQ(w.trace,
              (Trace{"on_top off", "min_size 800x520", "size_physical 1280x720", "position 100,50"}));
}

TEST(VoicePopout, OtherWindowsPoisonedLockNoMonitorAndFailedStateQuery) {
    FakeWindow w;
    PopoutSlot slot;
    // The name check is exact and case-sensitive, and it refuses before any window operation and
    // before the slot is filled, for enter and leave alike.
    EXPECT_EQ(voice_popout("zarvel-tray-panel", true, w.ops(), slot).error(),
              "Only the main window pops out");
    EXPECT_EQ(voice_popout("Main", false, w.ops(), slot).error(), "Only the main window pops out");
    EXPECT_TRUE(w.trace.empty());
    EXPECT_FALSE(slot.lock()->operator*().has_value());

    // No monitor: the position is kept and the window still goes on top.
    w.monitor.reset();
    // With the query failing there is no unmaximize step, and with no monitor the position step is
    // skipped.
    w.maximized_query_fails = true;
    w.maximized = true;  // never asked successfully: counts as not maximized
    ASSERT_TRUE(voice_popout("main", true, w.ops(), slot));
    EXPECT_EQ(w.trace, (Trace{"is_maximized", "inner_size", "outer_position", "min_size 280x220",
                              "size_logical 380x300", "current_monitor", "on_top on"}));
    // A failed query counts as false even though maximized is true, so a later leave will not
    // maximize.
    EXPECT_FALSE((**slot.lock())->was_maximized);

    PopoutSlot poisoned;
    // Leaving the block by exception destroys the guard during unwinding; per the check below,
    // voice_popout on this slot then answers "busy" without touching the window.
    try {
        auto g = poisoned.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    w.trace.clear();
    EXPECT_EQ(voice_popout("main", true, w.ops(), poisoned).error(), "busy");
    EXPECT_TRUE(w.trace.empty());
}

// The GTK operations dispatch the main loop while they wait for the window manager, so a second
// call can arrive on the same thread in the middle of the first: it is refused, never deadlocks, and
// the first goes on with its own geometry.
TEST(VoicePopout, ACallArrivingInsideAnotherOnTheSameThreadIsBusy) {
    FakeWindow w;
    PopoutSlot slot;
    std::vector<Status> nested;
    WindowOps ops = w.ops();
    // Keeps the original resize so the wrapper can forward to it after its nested calls.
    auto resize = ops.set_size_logical;
    // Runs while the outer voice_popout holds the slot, the way a main-loop dispatch in the middle
    // of a GTK operation would.
    ops.set_size_logical = [&](double width, double height) {
        nested.push_back(voice_popout("main", false, w.ops(), slot));
        // The name check comes before the slot is taken, so this call is refused for its name
        // rather than as busy.
        nested.push_back(voice_popout("zarvel-tray-panel", true, w.ops(), slot));
        return resize(width, height);
    };
    ASSERT_TRUE(voice_popout("main", true, ops, slot));
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[0].error(), "busy");
    EXPECT_EQ(nested[1].error(), "Only the main window pops out");
    // The nested calls add nothing to the trace even though they use w.ops(), since both are
    // refused before any operation.
    EXPECT_EQ(w.trace, (Trace{"is_maximized", "inner_size", "outer_position", "min_size 280x220",
                              "size_logical 380x300", "current_monitor", "position 1524,48", "on_top on"}));
    // The saved geometry is the outer call's: the 1280x720 window at 100,50, not maximized.
    EXPECT_EQ(**slot.lock(), (PopoutGeometry{{1280, 720}, {100, 50}, false}));

    // Once the first call is over the slot takes calls again, on this thread and on others.
    ASSERT_TRUE(voice_popout("main", false, w.ops(), slot));
    EXPECT_FALSE(slot.lock()->operator*().has_value());
}

// A failure at each step ends the command there with the shell's text; earlier steps stay done.
TEST(VoicePopout, FailureAtEachStepStopsThere) {
    // is_maximized is left out because step never covers it.
    const std::vector<std::string> enter_steps = {"unmaximize", "inner_size",   "outer_position",
                                                  "min_size",   "size_logical", "current_monitor",
                                                  "position",   "on_top"};
    for (const auto& failing : enter_steps) {
        SCOPED_TRACE("enter, failing " + failing);
        FakeWindow w;
        // Starting maximized puts unmaximize on the path.
        w.maximized = true;
        w.failing = failing;
        PopoutSlot slot;
        auto r = voice_popout("main", true, w.ops(), slot);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "shell: " + failing + " failed");
        ASSERT_FALSE(w.trace.empty());
        EXPECT_TRUE(w.trace.back().starts_with(failing));
        const auto n = w.trace.size();
        // The trace is an exact prefix of the full entry sequence ending at the failed step, so
        // nothing runs after a failure.
        EXPECT_EQ(Trace(kEnterMaximized.begin(), kEnterMaximized.begin() + static_cast<long>(n)), w.trace);
        // Nothing is saved when the geometry could not be read in full.
        const bool saved = (**slot.lock()).has_value();
        // is_maximized, unmaximize, inner_size and outer_position make 4 steps, so geometry is
        // saved only when the failure comes after both reads: failing "min_size" gives 5 and a
        // saved slot, failing "outer_position" gives 4 and none.
        EXPECT_EQ(saved, n > 4);
        if (failing == "inner_size" || failing == "outer_position") {
            EXPECT_FALSE(w.maximized);  // unmaximized by the step before, and it stays so
        }
    }
    const std::vector<std::string> leave_steps = {"on_top", "min_size", "size_physical", "position",
                                                  "maximize"};
    for (const auto& failing : leave_steps) {
        SCOPED_TRACE("leave, failing " + failing);
        FakeWindow w;
        // The slot is seeded directly with maximized geometry so that leave runs its full
        // sequence.
        PopoutSlot slot;
        **slot.lock() = PopoutGeometry{{1280, 720}, {100, 50}, true};
        w.failing = failing;
        auto r = voice_popout("main", false, w.ops(), slot);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "shell: " + failing + " failed");
        // Failing "min_size" stops at 2 steps with the geometry still saved; failing
        // "size_physical" stops at 3 with it already taken.
        const auto n = w.trace.size();
        EXPECT_EQ(Trace(kLeaveSaved.begin(), kLeaveSaved.begin() + static_cast<long>(n)), w.trace);
        // The slot is emptied before the restore: a failure there leaves nothing for a later leave.
        EXPECT_EQ((**slot.lock()).has_value(), n <= 2);
    }
}

TEST(VoicePopout, PlacementOnTheMonitorsOwnRectangle) {
    struct Case {
        Rect bounds;
        double scale;
        PhysicalPosition expected;
    };
    // Each expected point is the monitor's right edge minus 396 times the scale and its top plus
    // 48 times the scale: at 1.5, 1920 − 594 = 1326 and 0 + 72; the negative-x monitor gives −396,
    // so the point stays inside that monitor.
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 1.0, {1524, 48}},
        {{0, 0, 1920, 1080}, 1.5, {1326, 72}},
        {{-1280, 0, 1280, 1024}, 1.0, {-396, 48}},
        {{1920, -200, 2560, 1440}, 1.25, {1920 + 2560 - 495, -200 + 60}},
        {{0, 0, 3840, 2160}, 1.75, {3840 - 693, 84}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(popout_position(Monitor{c.bounds, c.scale}), c.expected) << c.bounds.x << " " << c.scale;
    }
}

// --- the frame ---

struct FakeFrame {
    std::vector<std::string> trace;
    std::string failing;
    // post_to_main reports success but discards the work; the case table still expects exactly one
    // answer, with kFrameRequestDropped.
    bool drop_work = false;
    // Stands in for the main thread: posted work runs only when run_main drains it.
    std::deque<std::function<void()>> main_queue;

    Status step(const std::string& name) {
        trace.push_back(name);
        // Exact match here, unlike FakeWindow, so "install" fails only the install step; an empty
        // name never matches because no step name is empty.
        if (name == failing) return fail("shell: " + name + " failed");
        return {};
    }
    FrameOps ops() {
        FrameOps o;
        o.native_handle = [this]() -> Result<NativeHandle> {
            if (auto s = step("native_handle"); !s) return fail(s.error());
            // The handle carries this FakeFrame, so install_frame can check that it received the
            // handle native_handle produced.
            return NativeHandle{this};
        };
        o.post_to_main = [this](std::function<void()> work) -> Status {
            if (auto s = step("post"); !s) return s;
            if (!drop_work) main_queue.push_back(std::move(work));
            return {};
        };
        o.install_frame = [this](NativeHandle h) -> Status {
            EXPECT_EQ(h.window, this);
            // An install failure is reported as kFrameInstallFailed rather than the shell text,
            // and the table expects that constant back.
            if (auto s = step("install"); !s) return fail(kFrameInstallFailed);
            return {};
        };
        o.set_decorations = [this](bool on) { return step(on ? "decorations on" : "decorations off"); };
        return o;
    }
    void run_main() {
        while (!main_queue.empty()) {
            // Popping before running means work that posts more work is still drained in the same
            // call.
            auto w = std::move(main_queue.front());
            main_queue.pop_front();
            w();
        }
    }
};

TEST(AppFrame, InstallsOnTheMainThreadThenTurnsDecorationsOff) {
    struct Case {
        std::string label;
        std::string failing;
        bool drop_work;
        std::vector<std::string> trace;
        std::optional<std::string> error;  // nothing = success
    };
    // "mainx" shows the label must equal "main" exactly; refused labels run no step, while a
    // dropped request or a failed decorations step still comes back through the single callback.
    const std::vector<Case> cases = {
        {"main", "", false, {"native_handle", "post", "install", "decorations off"}, std::nullopt},
        {"zarvel-tray-panel", "", false, {}, "Only the main window owns a caption"},
        {"mainx", "", false, {}, "Only the main window owns a caption"},
        {"main", "native_handle", false, {"native_handle"}, "shell: native_handle failed"},
        {"main", "post", false, {"native_handle", "post"}, "shell: post failed"},
        {"main", "", true, {"native_handle", "post"}, kFrameRequestDropped},
        {"main", "install", false, {"native_handle", "post", "install"}, kFrameInstallFailed},
        {"main",
         "decorations off",
         false,
         {"native_handle", "post", "install", "decorations off"},
         "shell: decorations off failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " failing " + c.failing);
        FakeFrame f;
        f.failing = c.failing;
        f.drop_work = c.drop_work;
        // Counts callback calls so each case proves exactly one answer, including refusals and a
        // dropped request.
        int answers = 0;
        std::optional<Status> outcome;
        install_app_frame(c.label, f.ops(), [&](Status s) {
            ++answers;
            outcome = std::move(s);
        });
        // Nothing is installed before the main thread runs the work.
        EXPECT_EQ(std::count(f.trace.begin(), f.trace.end(), "install"), 0);
        // Only here does the posted work run, so install and decorations show up from this point
        // on.
        f.run_main();
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(f.trace, c.trace);
        ASSERT_TRUE(outcome);
        if (c.error) {
            EXPECT_EQ(outcome->error(), *c.error);
        } else {
            EXPECT_TRUE(*outcome);
        }
    }
}

// The cases show the client fills the window only when styles are off, a monitor is known and the
// proposed rectangle equals it exactly; one pixel off on any edge, or the 1040-high work area,
// does not count.
TEST(AppFrame, ClientFillsTheWindowOnlyWhenBorderlessOverTheWholeMonitor) {
    const Rect monitor{0, 0, 1920, 1080};
    struct Case {
        bool styles;
        Rect proposed;
        std::optional<Rect> monitor;
        bool fills;
    };
    const Case cases[] = {
        {false, {0, 0, 1920, 1080}, monitor, true},
        {true, {0, 0, 1920, 1080}, monitor, false},   // still has a caption or border
        {false, {1, 0, 1919, 1080}, monitor, false},  // one pixel in on the left
        {false, {0, 1, 1920, 1079}, monitor, false},
        {false, {0, 0, 1919, 1080}, monitor, false},
        {false, {0, 0, 1920, 1079}, monitor, false},
        {false, {0, 0, 1920, 1040}, monitor, false},  // the work area, not the monitor
        {false, {0, 0, 1920, 1080}, std::nullopt, false},
        {false, {-1280, 0, 1280, 1024}, Rect{-1280, 0, 1280, 1024}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client_fills_window(c.styles, c.proposed, c.monitor), c.fills)
            << c.styles << " " << c.proposed.x << "," << c.proposed.y << " " << c.proposed.width << "x"
            << c.proposed.height;
}

}  // namespace
}  // namespace zarvel::native_frame
