// The native capture worker without a display: what it records for each way it fails, and how its
// frame sink fills the transport's slot.
#include <gtest/gtest.h>

#include "desktop/src/win_capture/native_capture.hpp"

namespace zarvel::win_capture {
namespace {

namespace nw = native_webrtc;
using namespace std::chrono_literals;

nw::TransportPtr transport(std::optional<std::string> source_id, std::optional<std::string> kind) {
    auto t = std::make_shared<nw::NativeRtcTransport>();
    t->transport_id = "t1";
    t->source_id = std::move(source_id);
    t->kind = std::move(kind);
    return t;
}

nw::NativeRtcTransportStats stats(nw::NativeRtcTransport& t) {
    return **t.stats.lock();
}

bool slot_closed(NativeVideoFrameSlot& slot) {
    return (*slot.state.lock())->closed;
}

TEST(NativeCaptureWorker, RecordsEachFailureAndAlwaysClosesTheSlot) {
    const struct {
        const char* name;
        std::optional<std::string> source_id, kind;
        bool device, closed;
        std::optional<std::string> recorded;
    } cases[] = {
        {"no device", "screen:1", "screen", false, false, "D3D11 device creation failed"},
        {"no source", std::nullopt, "screen", true, false,
         "Windows native capture unavailable: Missing share source for Windows native capture"},
        {"empty kind", "screen:1", "", true, false,
         "Windows native capture unavailable: Missing share source for Windows native capture"},
        {"bad id", "screen:x", "screen", true, false,
         "Windows native capture unavailable: Invalid Zarvel share source id"},
        {"bad kind", "camera:1", "camera", true, false,
         "Windows native capture unavailable: Unsupported Windows native share source"},
        {"failed after close", "screen:x", "screen", true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = transport(c.source_id, c.kind);
        t->closed = c.closed;
        auto slot = std::make_shared<NativeVideoFrameSlot>();
        native_capture_thread(t, slot,
                              c.device ? std::optional<CaptureDevice>(CaptureDevice{}) : std::nullopt);
        EXPECT_TRUE(slot_closed(*slot)) << c.name;
        const auto s = stats(*t);
        EXPECT_EQ(s.last_error, c.recorded) << c.name;
        EXPECT_EQ(s.missed_deadlines, c.recorded ? 1u : 0u) << c.name;  // the error recorder counts one
    }
}

TEST(NativeCaptureWorker, SinkKeepsTheNewestCountsReplacedAndRespectsClose) {
    auto t = transport("screen:1", "screen");
    NativeVideoFrameSlot slot;
    std::weak_ptr<const FrameBuffer> first;
    {
        auto texture = std::make_shared<const FrameBuffer>();
        first = texture;
        write_native_capture_frame(*t, slot, {texture, 1, 2, 0});
    }
    write_native_capture_frame(*t, slot, {std::make_shared<const FrameBuffer>(), 1, 2, 1});
    write_native_capture_frame(*t, slot, {std::make_shared<const FrameBuffer>(), 1, 2, 2});
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(stats(*t).dropped_frames, 2u);
    EXPECT_EQ(stats(*t).last_error, std::nullopt);
    std::atomic<bool> closed{false};
    auto taken = take_native_video_frame(slot, closed).value();
    ASSERT_TRUE(taken.entry);
    EXPECT_EQ(taken.entry->frame.sequence, 2u);
    EXPECT_FALSE(taken.entry->blank);

    // Once the transport is closed a frame is released without touching the slot.
    t->closed = true;
    std::weak_ptr<const FrameBuffer> late;
    {
        auto texture = std::make_shared<const FrameBuffer>();
        late = texture;
        write_native_capture_frame(*t, slot, {texture, 0, 0, 3});
    }
    EXPECT_TRUE(late.expired());
    EXPECT_FALSE((*slot.state.lock())->latest);

    // A poisoned slot: the frame is dropped with the lock's text, capture goes on.
    t->closed = false;
    slot.state.poison();
    write_native_capture_frame(*t, slot, {std::make_shared<const FrameBuffer>(), 0, 0, 4});
    EXPECT_EQ(stats(*t).last_error,
              "Unable to write Windows native capture frame: poisoned lock: another task failed inside");
}

TEST(NativeCaptureWorker, VideoSourceEndsWhenCaptureFails) {
    // No usable source: the capture thread records the failure and closes the slot, so the video
    // worker's take sees the end at once.
    auto t = transport("screen:x", "screen");
    auto source = start_native_capture(t);
    std::atomic<bool> closed{false};
    nw::NativeVideoSource::Take take;
    for (int i = 0; i < 50 && !take.closed; ++i) take = source->take(closed, 100ms).value();
    EXPECT_TRUE(take.closed);
    EXPECT_FALSE(take.frame);
    source->finish();
    const auto error = stats(*t).last_error.value_or("");
    // Without a display the device is refused first; with one, the id is.
    EXPECT_TRUE(error == "D3D11 device creation failed" ||
                error == "Windows native capture unavailable: Invalid Zarvel share source id")
        << error;
}

}  // namespace
}  // namespace zarvel::win_capture
