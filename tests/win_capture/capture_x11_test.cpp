// Capture sessions on a real X server (Xvfb, 1920x1080): frames come when something was drawn and
// only then, no faster than the frame rate, a covered window is still seen, stopping is quick, a
// removed monitor is refused, and both consumers' slots are fed.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/src/win_capture/capture_session.hpp"
#include "platform/windows.hpp"
#include "tests/support/x_windows/x_test_windows.hpp"

namespace zarvel::win_capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestWindows;

// Reads the pixel at (x, y) from a BGRA buffer whose rows are `stride` bytes apart and returns it
// as 0xRRGGBB, dropping the alpha byte: the bytes 0x60 0x40 0x20 at that spot give 0x204060.
// Nothing checks that x and y lie inside the frame.
std::uint32_t pixel(const FrameBuffer& b, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = b.bgra.data() + static_cast<std::size_t>(y) * b.stride + std::size_t{x} * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Uses the first monitor the platform lists; if listing fails or finds none, "screen:none" is
// returned, and that id is refused as invalid, so the session ends with an error instead of the
// test hanging.
std::string screen_id() {
    auto monitors = platform::windows::list_monitors();
    return monitors && !monitors->empty() ? "screen:" + std::to_string(monitors->front().id) : "screen:none";
}

// One session on a thread of its own; every frame is kept (so no ring buffer is reused).
class Session {
public:
    // The device is created on the session's own thread, and finish() records the outcome on every
    // path, a failed device included, so wait_for() and result() always have something to wake on.
    explicit Session(CaptureSource source) {
        thread_ = std::thread([this, source] {
            auto device = create_capture_device();
            if (!device) {
                finish(fail(device.error()));
                return;
            }
            finish(run_capture_session(
                source, std::move(*device), [this] { return stop_.load(); },
                [this](CapturedFrame f) {
                    std::lock_guard lock(mutex_);
                    // A frame handed over after the stop flag was set is noted here; the stopping
                    // test checks that this never happens.
                    if (stop_.load()) late_ = true;
                    frames_.push_back(std::move(f));
                    arrived_.notify_all();
                }));
        });
    }
    // The thread reads members through `this`, so it must be joined before they are destroyed;
    // stop() is harmless when the test already stopped the session, because the join happens only
    // once.
    ~Session() { stop(); }

    // Waits until at least `n` frames came (false after `limit`).
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
        // The wait also ends when a result arrives, so a session that failed early answers false
        // at once instead of after the whole limit.
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= n || result_.has_value(); }) &&
               frames_.size() >= n;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    // Returns a copy whose texture shares the stored buffer; because frames_ keeps every frame, no
    // buffer here is ever reused by the ring.
    CapturedFrame frame(std::size_t i) {
        std::lock_guard lock(mutex_);
        return frames_.at(i);
    }
    // Sets the stop flag and answers how long the session took to return.
    Clock::duration stop() {
        // The time runs from setting the flag to the end of the join, that is, how long the
        // session took to notice the stop and return.
        const auto start = Clock::now();
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return Clock::now() - start;
    }
    Status result() {
        std::unique_lock lock(mutex_);
        // Waits up to 10 s, so calling this on a session that is still running blocks that long
        // before the fallback error.
        arrived_.wait_for(lock, 10s, [&] { return result_.has_value(); });
        return result_.value_or(fail("the session did not end"));
    }
    bool late_frame() {
        std::lock_guard lock(mutex_);
        return late_;
    }

private:
    // One condition variable serves both frames and the end of the session, so waiters on either
    // are woken here.
    void finish(Status s) {
        std::lock_guard lock(mutex_);
        result_ = std::move(s);
        arrived_.notify_all();
    }
    // stop_ is read by the session thread without the mutex; the mutex guards frames_, result_ and
    // late_.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<CapturedFrame> frames_;
    std::optional<Status> result_;
    bool late_ = false;
    std::thread thread_;
};

TEST(CaptureSessionX11, DrawingGivesFramesAndStillnessNone) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto win =
        x.create({.title = "drawn", .x = 100, .y = 80, .width = 320, .height = 240, .color = 0x204060});
    // The window is drawn before the session starts, so the first frame already has to show it.
    x.sync();
    Session session({screen_id(), "screen", 30});

    // The first frame comes at once and shows the screen as it is.
    ASSERT_TRUE(session.wait_for(1)) << session.result().error();
    const auto first = session.frame(0);
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_EQ(first.texture->width, 1920u);
    EXPECT_EQ(first.texture->height, 1080u);
    // The window begins at (100, 80) and is 320x240, so the screen point (150, 100) lies inside
    // it, 50 across and 20 down.
    EXPECT_EQ(pixel(*first.texture, 150, 100), 0x204060u);
    // A value this large shows the capture time is counted from the Unix epoch in milliseconds,
    // not from the session's start.
    EXPECT_GT(first.captured_at_ms, 1'600'000'000'000u);

    // Nothing drawn: nothing comes.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(session.count(), 1u);

    // Each drawing gives a frame with what was drawn, numbered on.
    for (std::uint32_t i = 0; i < 3; ++i) {
        // The colours 0x10A000, 0x10A020 and 0x10A040 differ, so each frame can be matched to its
        // own drawing.
        const std::uint32_t color = 0x10A000u + i * 0x20;
        // Window point (10, 10) is screen point (110, 90); the 50x50 square covers screen x
        // 110..159 and y 90..139, so (130, 110) lies inside it.
        x.fill_rect(win, color, 10, 10, 50, 50);
        x.sync();
        ASSERT_TRUE(session.wait_for(2 + i)) << "no frame after drawing " << i;
        // At 30 a second the interval is about 33 ms; waiting 150 ms lets any extra frame arrive,
        // so the exact count below catches duplicates.
        std::this_thread::sleep_for(150ms);  // more than one frame interval: one frame per drawing
        ASSERT_EQ(session.count(), 2 + i);
        const auto f = session.frame(1 + i);
        EXPECT_EQ(f.sequence, 1 + i);
        EXPECT_EQ(pixel(*f.texture, 130, 110), color);
    }
    // The earlier frames, still held, kept their pictures.
    EXPECT_EQ(pixel(*session.frame(0).texture, 130, 110), 0x204060u);
    // Frames 1 and 3 are both still held, so the ring had to give them different buffers.
    EXPECT_NE(session.frame(1).texture.get(), session.frame(3).texture.get());
    session.stop();
    EXPECT_TRUE(session.result()) << session.result().error();
}

TEST(CaptureSessionX11, CoveredWindowIsCapturedAndItsEndEndsNothing) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto below =
        x.create({.title = "below", .x = 0, .y = 0, .width = 300, .height = 200, .color = 0x0000FF});
    x.create({.title = "cover", .x = 0, .y = 0, .width = 400, .height = 300, .color = 0xFFFF00});
    x.sync();
    // The "+" before the number is accepted by the id parser.
    Session session({"window:+" + std::to_string(below), "window", 60});
    ASSERT_TRUE(session.wait_for(1)) << session.result().error();
    // The frame has the window's size, not the screen's, even though a larger window lies on top
    // of it.
    EXPECT_EQ(session.frame(0).texture->width, 300u);
    EXPECT_EQ(pixel(*session.frame(0).texture, 10, 10), 0x0000FFu);

    x.fill_rect(below, 0xFF00FF, 50, 50, 20, 20);  // drawn while covered
    x.sync();
    ASSERT_TRUE(session.wait_for(2));
    EXPECT_EQ(pixel(*session.frame(1).texture, 55, 55), 0xFF00FFu);

    // The window goes away: no more frames, and the session runs on until it is stopped.
    x.destroy(below);
    x.sync();
    std::this_thread::sleep_for(300ms);
    const auto frames = session.count();
    // Up to one frame more than the two already received is allowed for the destruction itself.
    EXPECT_LE(frames, 3u);
    session.stop();
    EXPECT_TRUE(session.result()) << session.result().error();
}

TEST(CaptureSessionX11, RateCapHoldsAndTheLastDrawingStillComes) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto win = x.create({.title = "busy", .width = 200, .height = 200});
    x.sync();
    Session session({"window:" + std::to_string(win), "window", 5});
    ASSERT_TRUE(session.wait_for(1)) << session.result().error();

    // Drawing every 20 ms for 2 s (50 frames' worth) at a cap of 5 a second.
    const auto start = Clock::now();
    // Each colour is 0x010203 times 1..100; the largest, for i = 99, is 0x64C92C, so every value
    // fits in 24 bits and no two are equal.
    std::uint32_t color = 0;
    for (int i = 0; i < 100; ++i) {
        color = 0x010203u * static_cast<std::uint32_t>(i + 1);
        x.fill(win, color);
        x.sync();
        std::this_thread::sleep_for(20ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Without this wait the last drawing could still be held back by the 200 ms cap and the final
    // pixel check would fail.
    std::this_thread::sleep_for(400ms);  // the last drawing comes once the cap allows
    const auto frames = session.count();
    session.stop();
    // The first frame, which comes at once, is left out; over about 2.1 s the bound is 2.1 × 5 + 2
    // = 12.5 frames.
    EXPECT_LE(static_cast<double>(frames - 1), seconds * 5 + 2) << frames << " frames in " << seconds << " s";
    EXPECT_GE(frames, 4u);
    // The final frame must show the last colour drawn. The interval check below starts at the gap
    // between frames 1 and 2 and accepts 190 ms so that millisecond rounding does not fail it.
    EXPECT_EQ(pixel(*session.frame(frames - 1).texture, 100, 100), color);
    // Accepted frames are at least one interval (200 ms) apart.
    for (std::size_t i = 2; i < frames; ++i)
        EXPECT_GE(session.frame(i).captured_at_ms - session.frame(i - 1).captured_at_ms, 190u) << i;
}

TEST(CaptureSessionX11, StopsQuicklyAndHandsOverNothingAfterTheStop) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto win = x.create({.title = "stop", .width = 640, .height = 480});
    x.sync();
    std::atomic<bool> drawing{true};
    // The painter uses its own X connection, since it draws from a second thread while the test's
    // connection stays on this one.
    std::thread painter([&] {
        TestWindows own;
        for (std::uint32_t i = 0; drawing; ++i) {
            own.fill(win, i * 0x111111u);
            own.sync();
            std::this_thread::sleep_for(5ms);
        }
    });
    // If an ASSERT ends the test early, the destructor still stops and joins the painter; when the
    // painter was already joined below, it does nothing.
    struct Ender {
        std::thread& thread;
        std::atomic<bool>& drawing;
        ~Ender() {
            drawing = false;
            if (thread.joinable()) thread.join();
        }
    } ender{painter, drawing};
    Clock::duration idle_stop{}, busy_stop{};
    {
        Session busy({screen_id(), "screen", 60});
        ASSERT_TRUE(busy.wait_for(3));
        busy_stop = busy.stop();
        EXPECT_FALSE(busy.late_frame());
    }
    // The painter must be stopped before the idle session, so that session really sees nothing
    // being drawn while it waits to stop.
    drawing = false;
    painter.join();
    {
        Session idle({"window:" + std::to_string(win), "window", 60});
        ASSERT_TRUE(idle.wait_for(1));
        std::this_thread::sleep_for(200ms);
        idle_stop = idle.stop();
        EXPECT_TRUE(idle.result());
    }
    // About 20 ms; the bound leaves room for a busy machine.
    EXPECT_LT(idle_stop, 250ms);
    EXPECT_LT(busy_stop, 250ms);
    std::printf("stop took %.1f ms idle, %.1f ms while drawing\n",
                std::chrono::duration<double, std::milli>(idle_stop).count(),
                std::chrono::duration<double, std::milli>(busy_stop).count());
}

TEST(CaptureSessionX11, MissingSourcesGiveTheirSentences) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    // The monitor "gone" is added only to learn the id it gets, and then removed, so that id names
    // a monitor that no longer exists.
    ASSERT_TRUE(x.add_monitor("gone", 0, 0, 960, 1080, false, false));
    auto monitors = platform::windows::list_monitors();
    ASSERT_TRUE(monitors);
    std::uint32_t gone_id = 0;
    for (const auto& m : *monitors)
        if (m.name == "gone") gone_id = m.id;
    x.remove_monitor("gone");
    // The check comes after the removal, so the monitor is taken away even when its id was not
    // found.
    ASSERT_NE(gone_id, 0u);

    const auto unmapped = x.create({.title = "never shown", .map = false});
    x.sync();
    const struct {
        CaptureSource source;
        std::string sentence;
    } cases[] = {
        {{"screen:" + std::to_string(gone_id), "screen", 30}, "Selected monitor is no longer available"},
        {{"window:4294967296", "window", 30}, "Failed to create item for window: The window does not exist"},
    };
    for (const auto& c : cases) {
        auto device = create_capture_device();
        ASSERT_TRUE(device) << device.error();
        const auto r = run_capture_session(
            c.source, std::move(*device), [] { return false; }, [](CapturedFrame) {});
        ASSERT_FALSE(r) << c.source.source_id;
        EXPECT_EQ(r.error(), c.sentence);
    }
    // A window id that names no window.
    auto r = run_capture_session(
        {"window:1", "window", 30}, create_capture_device().value(), [] { return false; },
        [](CapturedFrame) {});
    ASSERT_FALSE(r);
    // Only the start of this sentence is fixed; the rest is not checked.
    EXPECT_TRUE(r.error().starts_with("Failed to create item for window: ")) << r.error();
    // An unmapped window opens, but gives no frames until it is shown.
    {
        // An unmapped window does not make the session fail; it only produces no frames until it
        // is shown and drawn.
        Session session({"window:" + std::to_string(unmapped), "window", 30});
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(session.count(), 0u);
        x.map(unmapped);
        x.fill(unmapped, 0x00FF00);
        x.sync();
        EXPECT_TRUE(session.wait_for(1));
    }
}

TEST(CaptureSessionX11, ClipThreadFillsTheLatestFrameSlot) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto win = x.create({.title = "clip", .width = 200, .height = 100, .color = 0x808080});
    x.sync();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto slot = std::make_shared<LatestFrameSlot>();
    const auto reference = Clock::now();
    // Written by the clip thread and read only after clip.join().
    Status result;
    std::thread clip([&] {
        result = clip_capture_thread({"window:" + std::to_string(win), "window", 30}, reference,
                                     create_capture_device().value(), stop, slot);
    });
    // Sets the stop flag and joins if an ASSERT leaves early; after the explicit join at the end,
    // it does nothing.
    struct Ender {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Ender() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } ender{clip, *stop};
    auto first = take_latest_clip_frame(*slot, *stop, 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->texture->width, 200u);
    // Timestamps are microseconds counted from `reference`, which is taken just before the thread
    // starts, so the first one stays well under 5 s.
    EXPECT_LT(first->timestamp_us, 5'000'000u);
    x.fill(win, 0x00FFFF);
    x.sync();
    auto second = take_latest_clip_frame(*slot, *stop, 5s);
    ASSERT_TRUE(second);
    EXPECT_GT(second->timestamp_us, first->timestamp_us);
    EXPECT_EQ(pixel(*second->texture, 5, 5), 0x00FFFFu);
    // The clip thread ends on this flag and must then report success.
    stop->store(true);
    clip.join();
    EXPECT_TRUE(result) << result.error();
}

}  // namespace
}  // namespace zarvel::win_capture
