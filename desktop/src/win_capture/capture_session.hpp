#pragma once
// Live capture of a screen or a window: frames only when the source changed, at most at the frame
// rate, copied into a ring of three frame buffers that the consumer's sink receives.
//
//     auto device = win_capture::create_capture_device();          // once per consumer run
//     std::atomic<bool> stop{false};
//     Status s = win_capture::run_capture_session(
//         {"screen:<n>", "screen", 30}, std::move(*device),
//         [&] { return stop.load(); },                              // polled every 16 ms at most
//         [&](win_capture::CapturedFrame f) { /* take f.texture, return promptly */ });
//
// The session blocks its calling thread until the stop check answers true (then it returns within
// about 20 ms) or its set-up fails (one sentence). The sink runs on the session's thread, one frame at
// a time, in sequence order; it may keep `texture` as long as it likes: the ring writes into a buffer
// again only once no consumer holds it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"
#include "desktop/src/win_capture/captured_frame.hpp"
#include "desktop/src/win_capture/frame_slots.hpp"

namespace zarvel::win_capture {

// What a consumer's capture and its encoder share: the display the frames come from is checked,
// and the encoder device that encodes them travels with it.
struct CaptureDevice {
    mf_h264::EncoderDevice encoder;
};

// Checks that the display answers and finds the encoder device. Failure:
// "D3D11CreateDevice failed: {}".
Result<CaptureDevice> create_capture_device();

using StopCheck = std::function<bool()>;
using FrameSink = std::function<void(CapturedFrame)>;

// Runs one capture session on the calling thread (see the top of this file).
Status run_capture_session(const CaptureSource& source, CaptureDevice device, StopCheck stop, FrameSink sink);

// The clip recorder's capture thread body: the session's frames go into `slot` with their time since
// `reference`; it ends when `stop` is set, and on every way out sets `stop` and wakes the slot's
// waiters. Its result is the session's.
Status clip_capture_thread(const CaptureSource& source, std::chrono::steady_clock::time_point reference,
                           CaptureDevice device, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<LatestFrameSlot> slot);

// --- parts kept apart for tests -----------------------------------------------------------------------

// The number of a share source id: the text after its last ':' (the whole id without one), an optional
// '+', then only ASCII digits (at least one), no overflow of 64 bits.
std::optional<std::uint64_t> parse_share_source_number(std::string_view id);

// The shortest time between two accepted frames: 1 s / frame rate, 0 counted as 1.
std::chrono::nanoseconds minimum_frame_interval(std::uint8_t frame_rate);

// Three frame buffers used in turn. A buffer that a consumer still holds is never written again: its
// place in the ring gets a new buffer, and the held one lives on with its holder.
class FrameRing {
public:
    FrameRing();
    ~FrameRing();
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // The buffer to copy the next frame into; the ring's index moves on whether or not the copy works.
    FrameBuffer& next();
    // A consumer reference to the buffer `next` gave last (after the copy went well).
    FrameTexture hand_out();
    // Buffers made so far (at most three while no consumer holds one across three frames).
    std::uint64_t buffers_made() const { return made_; }

private:
    struct Slot;
    std::shared_ptr<Slot> slots_[3];
    std::size_t index_ = 0;
    std::shared_ptr<Slot> current_;
    std::uint64_t made_ = 0;
};

}  // namespace zarvel::win_capture
