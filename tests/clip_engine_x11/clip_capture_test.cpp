/*
 * Drives the clip engine against a real X display. It opens a test window and paints it in
 * alternating colours, then reads the engine's ring to check three things: samples arrive only
 * while the picture changes, the stored size matches the settings, and the first stored sample is
 * a key frame. Stopping is timed. A second test starts engines with a monitor id that does not
 * exist and with a malformed id, and checks the failure sentence the engine leaves in its ring.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop/src/clip_engine/clip_engine.hpp"
#include "desktop/src/clip_engine/engine_media.hpp"
#include "platform/windows.hpp"
#include "tests/support/x_windows/x_test_windows.hpp"

namespace zarvel::clip_engine {
namespace {

using namespace std::chrono_literals;

// Counts the ring's video samples under its lock. If the lock yields nothing, this returns 0, so a
// caller's lower bound fails instead of dereferencing an empty result.
std::size_t samples(const ClipEngine& e) {
    auto r = e.ring->lock();
    return r ? (*r)->video.size() : 0;
}

TEST(ClipScreenCapture, DrawingFillsTheRingAndAStillScreenAddsNothing) {
    // The last argument 1 makes setenv overwrite any value already set in the environment.
    setenv("ZARVEL_DISABLE_HW_ENCODER", "1", 1);
    auto monitors = platform::windows::list_monitors();
    ASSERT_TRUE(monitors.has_value() && !monitors->empty());
    test::TestWindows x;
    ASSERT_TRUE(x.ok());
    const auto w = x.create({.title = "clip", .x = 100, .y = 100, .width = 600, .height = 400});
    x.sync();

    ClipEngineSettings s{"screen:" + std::to_string(monitors->front().id), 10, 1280, 720, 2'000'000, false, 10};
    auto e = create_clip_engine_with(s, system_engine_media());
    ASSERT_TRUE(e.has_value()) << e.error();
    // Each fill swaps between two colours, so every fill changes the whole window. Fifteen fills
    // 100 ms apart give about 1.5 s of changing screen.
    for (int i = 0; i < 15; ++i) {
        x.fill_rect(w, i % 2 ? 0xFF0000 : 0x00FF00, 0, 0, 600, 400);
        x.sync();
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t drawn = samples(*e);
    // About one picture per fill on an idle machine; a busy one skips pictures the encoder can't
    // take in time (never queues them), so only a few are certain.
    EXPECT_GE(drawn, 3u);
    EXPECT_LE(drawn, 17u);  // at most 10 a second (and the first picture)
    // A further second with nothing drawn. One extra sample is tolerated on top of the count taken
    // just after drawing stopped.
    std::this_thread::sleep_for(1000ms);
    EXPECT_LE(samples(*e), drawn + 1) << "a still screen makes no pictures";
    {
        auto r = e->ring->lock();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)->failure, std::nullopt);
        EXPECT_EQ((*r)->width, 1280u);
        EXPECT_EQ((*r)->height, 720u);
        ASSERT_FALSE((*r)->video.empty());
        EXPECT_TRUE((*r)->video.front().keyframe);
    }
    // Stopping takes the engine by value and must return within 400 ms.
    const auto t0 = std::chrono::steady_clock::now();
    stop_clip_engine(std::move(*e));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
}

TEST(ClipScreenCapture, UnknownMonitorAndBadIdsFail) {
    for (auto [id, sentence] : {std::pair{"screen:4242", "Selected monitor is no longer available"},
                                std::pair{"screen:x1", "Invalid Zarvel share source id"}}) {
        ClipEngineSettings s{id, 10, 1280, 720, 2'000'000, false, 10};
        auto e = create_clip_engine_with(s, system_engine_media());
        ASSERT_TRUE(e.has_value());
        // The engine is created even for a bad id; the failure shows up later. The loop waits up
        // to 3 s for the engine's stop flag before reading the ring.
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (!e->stop->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        // The ring handle is taken before *e is moved into stop_clip_engine, because the engine
        // object is not read after the move.
        auto ring = e->ring;
        stop_clip_engine(std::move(*e));
        auto r = ring->lock();
        EXPECT_EQ((*r)->failure, std::optional<std::string>(sentence));
    }
}

}  // namespace
}  // namespace zarvel::clip_engine
