#pragma once
// What the replay engine runs on: the capture device and session, the H.264 encoder and the speaker
// thread, as replaceable functions (the program binds the real ones; tests script them), and the
// engine's own rules (picture size, key-frame requests, samples, trimming).
#include <functional>
#include <span>

#include "desktop/src/clip_engine/clip_engine.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"
#include "desktop/src/win_capture/captured_frame.hpp"

namespace zarvel::clip_engine {

// One captured picture; `texture` keeps its pixels alive.
struct ClipPicture {
    std::shared_ptr<const void> texture;
    mf_h264::BgraImage image;
};

// The picture of a captured frame (its buffer shared, not copied).
ClipPicture clip_picture_of(const win_capture::FrameTexture& texture);

class ClipEncoder {
public:
    virtual ~ClipEncoder() = default;
    virtual std::uint32_t output_width() const = 0;
    virtual std::uint32_t output_height() const = 0;
    virtual Result<std::vector<mf_h264::AccessUnit>> encode(const ClipPicture& picture, bool force_key_frame) = 0;
};

using CaptureDeviceRef = std::shared_ptr<void>;

struct EngineMedia {
    std::function<Result<CaptureDeviceRef>()> create_device;
    // Runs one capture session on the calling thread until `stop` answers true; each frame goes to `sink`.
    std::function<Status(const CaptureDeviceRef& device, const std::string& source_id, std::uint8_t fps,
                         const std::function<bool()>& stop,
                         const std::function<void(win_capture::CapturedFrame)>& sink)>
        run_capture;
    std::function<Result<std::unique_ptr<ClipEncoder>>(const CaptureDeviceRef& device,
                                                       const mf_h264::H264EncoderConfig& config)>
        open_encoder;
    // The speaker thread's body.
    std::function<Status(std::uint32_t seconds, std::chrono::steady_clock::time_point started, StopFlag stop,
                         SharedRing ring)>
        run_audio;
};

// The real capture, encoder and speakers.
EngineMedia system_engine_media();

Result<ClipEngine> create_clip_engine_with(ClipEngineSettings settings, EngineMedia media);

// ---- Rules of the video thread

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The encoded size of a W x H capture in a box: scaled down (never up), even, at least 2.
PictureSize clip_picture_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                              std::uint32_t box_height);

// Key frames are asked for at most every 0.5 s, and only when the last one is 1 s old.
struct KeyFrameRequests {
    std::int64_t last_idr = -(std::int64_t{1} << 62);
    std::int64_t last_request = -(std::int64_t{1} << 62);
    bool decide(std::int64_t t);
};

// One encoder output turned into a ring sample.
struct SplitSample {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    bool keyframe = false;
    std::optional<std::vector<std::uint8_t>> sps;
    std::optional<std::vector<std::uint8_t>> pps;
};
SplitSample split_access_unit(std::span<const std::uint8_t> annex_b);

// Stores one sample and trims the ring by window and byte budget (called with the ring locked).
void store_video_sample(ClipRing& ring, const SplitSample& sample, std::int64_t micros, std::int64_t now,
                        std::int64_t window, std::uint64_t budget);

std::uint64_t clip_byte_budget(std::uint32_t seconds, std::uint32_t bitrate);

}  // namespace zarvel::clip_engine
