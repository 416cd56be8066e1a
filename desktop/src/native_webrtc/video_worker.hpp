#pragma once
// The screen video sender of a transport (thread zarvel-rtc-video-<id>): it takes the newest captured
// frame, drops frames older than 90 ms, forces key frames (periodic, on request, at most every
// 500 ms), follows the receiver's bit rate estimate in bounded steps, encodes H.264 and writes the
// samples; a still screen gets its last picture again as a key frame once a second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/result.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"
#include "desktop/src/native_webrtc/transport.hpp"

namespace zarvel::native_webrtc {

// One captured picture as the capture side hands it over; `texture` keeps `image` alive.
struct NativeVideoFrame {
    std::shared_ptr<const void> texture;
    mf_h264::BgraImage image;
    std::uint64_t copy_ms = 0;
    std::uint64_t captured_at_ms = 0;
    std::uint64_t sequence = 0;
    bool blank = false;
};

// The capture side of one run: the newest-frame slot and the capture thread behind it.
class NativeVideoSource {
public:
    virtual ~NativeVideoSource() = default;
    struct Take {
        std::optional<NativeVideoFrame> frame;
        bool closed = false;  // the capture side ended and nothing is left
    };
    // Waits up to `wait` for a frame unless the transport closes; an error is the lock's text.
    virtual Result<Take> take(const std::atomic<bool>& transport_closed, std::chrono::milliseconds wait) = 0;
    // The worker ends: close the slot, then wait for the capture thread.
    virtual void finish() = 0;
};

// Starts the capture for a transport (thread zarvel-rtc-capture-<id>); the screen-capture area puts
// its own in place. Without one the worker idles until the transport closes.
using NativeVideoSourceStarter = std::unique_ptr<NativeVideoSource> (*)(TransportPtr transport);
void set_native_video_source_starter(NativeVideoSourceStarter starter);

// Pure rules of the worker.
std::pair<std::uint32_t, std::uint32_t> fit_native_video_size(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t max_width, std::uint32_t max_height);
// The next applied rate towards a target (down at once, up by max(64000, applied / 8)).
std::uint32_t next_native_bitrate(std::uint32_t applied, std::uint32_t target);
std::uint64_t native_frame_interval_ms(std::uint8_t frame_rate);

// The worker body and how the commands start it.
void native_video_worker(TransportPtr transport);

}  // namespace zarvel::native_webrtc
