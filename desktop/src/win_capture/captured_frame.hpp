#pragma once
// What live capture hands its consumers: frames in B8G8R8A8 buffers of a ring that is reused only when
// no consumer still holds a buffer, with their copy time, capture time and sequence number.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarvel::win_capture {

// One captured picture: B, G, R, A bytes, rows top to bottom, `stride` bytes apart.
struct FrameBuffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::vector<std::uint8_t> bgra;
};

// A consumer's reference to one ring buffer; the ring writes into a buffer again only once every such
// reference to it is gone.
using FrameTexture = std::shared_ptr<const FrameBuffer>;

struct CapturedFrame {
    FrameTexture texture;
    std::uint64_t copy_ms = 0;         // from acceptance to the end of the copy
    std::uint64_t captured_at_ms = 0;  // Unix time in ms just before the sink is called
    std::uint64_t sequence = 0;        // within the session, counted from 0
};

// What to capture: a share source id ("screen:<n>" / "window:<n>"), its kind and the frame rate
// (0 counts as 1).
struct CaptureSource {
    std::string source_id;
    std::string kind;
    std::uint8_t frame_rate = 0;
};

}  // namespace zarvel::win_capture
