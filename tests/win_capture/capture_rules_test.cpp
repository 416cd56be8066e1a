// The capture session's rules that need no display: source ids, the frame interval, the ring of
// frame buffers, and the refusals made before the display is asked.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/src/win_capture/capture_session.hpp"

namespace zarvel::win_capture {
namespace {

using namespace std::chrono_literals;

TEST(CaptureRules, ShareSourceNumbers) {
    const struct {
        const char* id;
        std::optional<std::uint64_t> number;
    } cases[] = {
        {"screen:42", 42},
        {"window:+7", 7},
        {"window:7:12", 12},  // the text after the last ':'
        {"123", 123},
        {"screen:18446744073709551615", 18446744073709551615ull},
        {"screen:18446744073709551616", std::nullopt},
        {"window:", std::nullopt},
        {"window:+", std::nullopt},
        {"window:-3", std::nullopt},
        {"window:abc", std::nullopt},
        {"window: 3", std::nullopt},
        {"window:3x", std::nullopt},
        {"window:++3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_share_source_number(c.id), c.number) << c.id;
}

TEST(CaptureRules, FrameIntervalCountsZeroAsOne) {
    EXPECT_EQ(minimum_frame_interval(0), 1s);
    EXPECT_EQ(minimum_frame_interval(1), 1s);
    EXPECT_EQ(minimum_frame_interval(30), std::chrono::nanoseconds(33'333'333));
    EXPECT_EQ(minimum_frame_interval(60), std::chrono::nanoseconds(16'666'666));
}

TEST(FrameRing, ReusesABufferOnlyWhenNobodyHoldsIt) {
    FrameRing ring;
    std::vector<const FrameBuffer*> seen;
    for (int i = 0; i < 6; ++i) {
        FrameBuffer& b = ring.next();
        b.bgra.assign(16, static_cast<std::uint8_t>(i));
        seen.push_back(ring.hand_out().get());  // dropped at once: free again
    }
    // Round robin over three buffers: the fourth frame is in the first one's buffer.
    EXPECT_EQ(ring.buffers_made(), 3u);
    EXPECT_EQ(seen[3], seen[0]);
    EXPECT_EQ(seen[4], seen[1]);
    EXPECT_NE(seen[0], seen[1]);

    // A held buffer keeps its picture: its place gets a new buffer.
    ring.next().bgra.assign(16, 0xAA);
    FrameTexture held = ring.hand_out();
    FrameTexture copy = held;  // more than one reference to the same hand-out
    for (int i = 0; i < 3; ++i) {
        ring.next().bgra.assign(16, 0x55);
        (void)ring.hand_out();
    }
    EXPECT_EQ(ring.buffers_made(), 4u);
    EXPECT_EQ(held->bgra[0], 0xAA);
    held.reset();
    EXPECT_EQ(copy->bgra[0], 0xAA);
    // Once every reference is gone, the buffer is the ring's again (no new one is made for it).
    copy.reset();
    for (int i = 0; i < 3; ++i) (void)ring.next();
    EXPECT_EQ(ring.buffers_made(), 4u);

    // A texture outlives its ring.
    FrameTexture survivor;
    {
        FrameRing short_lived;
        short_lived.next().bgra.assign(4, 9);
        survivor = short_lived.hand_out();
    }
    EXPECT_EQ(survivor->bgra[3], 9);
}

TEST(CaptureRules, RefusalsBeforeTheDisplayIsAsked) {
    const struct {
        CaptureSource source;
        const char* sentence;
    } cases[] = {
        {{"camera:1", "camera", 30}, "Unsupported Windows native share source"},
        {{"screen:1", "Screen", 30}, "Unsupported Windows native share source"},
        {{"window:abc", "camera", 30}, "Unsupported Windows native share source"},  // kind first
        {{"window:abc", "window", 30}, "Invalid Zarvel share source id"},
        {{"screen:", "screen", 30}, "Invalid Zarvel share source id"},
        {{"window:-1", "window", 0}, "Invalid Zarvel share source id"},
    };
    for (const auto& c : cases) {
        bool called = false;
        const auto r = run_capture_session(
            c.source, CaptureDevice{}, [] { return false; }, [&](CapturedFrame) { called = true; });
        ASSERT_FALSE(r) << c.source.source_id;
        EXPECT_EQ(r.error(), c.sentence) << c.source.source_id;
        EXPECT_FALSE(called);
    }
}

TEST(CaptureRules, ClipThreadSetsItsStopAndWakesTheVideoThreadWhenSetUpFails) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto slot = std::make_shared<LatestFrameSlot>();
    std::atomic<bool> woke{false};
    std::thread video([&] {
        (void)take_latest_clip_frame(*slot, *stop, 10s);
        woke = stop->load();
    });
    std::this_thread::sleep_for(50ms);
    const auto r = clip_capture_thread({"screen:x", "screen", 30}, std::chrono::steady_clock::now(),
                                       CaptureDevice{}, stop, slot);
    video.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid Zarvel share source id");
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(woke.load());
}

}  // namespace
}  // namespace zarvel::win_capture
