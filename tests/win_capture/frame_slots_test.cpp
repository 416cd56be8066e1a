// The frame slots: only the newest frame is kept, a replaced one is released and reported, takes wait
// at most their time and wake at once on close.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/src/win_capture/frame_slots.hpp"

namespace zarvel::win_capture {
namespace {

using namespace std::chrono_literals;

// Builds a frame with the given sequence and a new empty buffer unless one is passed; the two
// middle fields are zero.
CapturedFrame frame(std::uint64_t sequence, FrameTexture texture = std::make_shared<FrameBuffer>()) {
    return CapturedFrame{std::move(texture), 0, 0, sequence};
}

TEST(NativeVideoFrameSlot, KeepsOnlyTheNewestAndReleasesTheReplaced) {
    NativeVideoFrameSlot slot;
    std::weak_ptr<const FrameBuffer> first_texture;
    {
        auto texture = std::make_shared<FrameBuffer>();
        first_texture = texture;
        // The first write returns false because nothing was replaced; once this scope ends the
        // slot holds the only reference to the texture.
        EXPECT_FALSE(write_native_video_frame(slot, {frame(0, texture), false}).value());
    }
    EXPECT_TRUE(write_native_video_frame(slot, {frame(1), false}).value());
    // Replacing the entry released its texture, because no other owner was left.
    EXPECT_TRUE(first_texture.expired());
    std::atomic<bool> closed{false};
    auto take = take_native_video_frame(slot, closed).value();
    ASSERT_TRUE(take.entry);
    EXPECT_EQ(take.entry->frame.sequence, 1u);
    EXPECT_FALSE(take.closed);
}

TEST(NativeVideoFrameSlot, TakeWaitsItsTimeAndEndsAtOnceWhenClosed) {
    NativeVideoFrameSlot slot;
    std::atomic<bool> transport_closed{false};
    auto start = std::chrono::steady_clock::now();
    auto empty = take_native_video_frame(slot, transport_closed, 100ms).value();
    EXPECT_FALSE(empty.entry);
    // An empty slot with an open transport makes the take wait its whole timeout and return no
    // entry.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    transport_closed = true;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(take_native_video_frame(slot, transport_closed, 1s).value().entry);
    // A closed transport ends the take at once, whatever timeout it was given.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);

    // A waiting reader wakes at once when the slot closes; a last entry is still taken first.
    transport_closed = false;
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        close_native_video_frame_slot(slot);
    });
    start = std::chrono::steady_clock::now();
    auto woken = take_native_video_frame(slot, transport_closed, 5s).value();
    closer.join();
    EXPECT_TRUE(woken.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A write still succeeds after the slot is closed, and the next take returns that entry
    // together with the closed mark.
    ASSERT_TRUE(write_native_video_frame(slot, {frame(7), false}));
    auto last = take_native_video_frame(slot, transport_closed).value();
    ASSERT_TRUE(last.entry);
    EXPECT_TRUE(last.closed);
    close_native_video_frame_slot(slot);  // closing again changes nothing
}

TEST(NativeVideoFrameSlot, PoisonedLockIsTheWritersFailure) {
    NativeVideoFrameSlot slot;
    slot.state.poison();
    // The writer gets kPoisonedLock as an error instead of failing in some other way.
    auto written = write_native_video_frame(slot, {frame(0), false});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kPoisonedLock);
    close_native_video_frame_slot(slot);
}

TEST(LatestFrameSlot, StoresTimestampsSinceTheReferenceAndKeepsTheNewest) {
    LatestFrameSlot slot;
    // Setting the reference 2.5 s in the past makes the stored timestamp at least 2,500,000 µs;
    // the upper bound leaves one second of slack.
    const auto reference = std::chrono::steady_clock::now() - 2500ms;
    store_latest_clip_frame(slot, reference, frame(0));
    store_latest_clip_frame(slot, reference, frame(1));
    std::atomic<bool> stop{false};
    auto taken = take_latest_clip_frame(slot, stop);
    ASSERT_TRUE(taken);
    EXPECT_GE(taken->timestamp_us, 2'500'000u);
    EXPECT_LT(taken->timestamp_us, 3'500'000u);
    // The take above emptied the slot, and the earlier frame was replaced rather than queued, so
    // nothing is left to take.
    EXPECT_FALSE(take_latest_clip_frame(slot, stop, 20ms));
    stop = true;
    const auto start = std::chrono::steady_clock::now();
    // With stop set, the take returns at once instead of waiting out its 5 s.
    EXPECT_FALSE(take_latest_clip_frame(slot, stop, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace zarvel::win_capture
