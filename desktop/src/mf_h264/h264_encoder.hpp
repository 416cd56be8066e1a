#pragma once
// The H.264 encoder of the native video path (live mode) and of clip recording (recording mode).
// Frames arrive as BGRA pictures; they are scaled and converted to the encoder's YUV layout, encoded,
// and handed back as access units in Annex B form. One thread at a time uses an encoder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::mf_h264 {

struct H264EncoderConfig {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint32_t bitrate = 0;     // bits per second
    std::uint8_t frame_rate = 0;   // frames per second; 0 counts as 1
    bool recording = false;        // true: recording mode, false: live mode
};

// The device an encoder is opened on: where the hardware encoder lives. Without a device the
// encoder runs in software at the capture size.
struct EncoderDevice {
    std::string render_node;  // a DRM render node such as /dev/dri/renderD128; empty: none
};

// The device for the machine's first render node (an empty render node when there is none).
EncoderDevice default_encoder_device();

// One BGRA picture (B, G, R, A bytes per pixel), rows `stride` bytes apart. Not owned.
struct BgraImage {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
};

// One access unit: the bytes of one encoded picture, each NAL unit behind a start code.
using AccessUnit = std::vector<std::uint8_t>;

struct H264EncoderState;

class H264Encoder {
public:
    H264Encoder(H264Encoder&&) noexcept;
    H264Encoder& operator=(H264Encoder&&) noexcept;
    ~H264Encoder();

    const std::string& name() const;         // "h264_vaapi", "libx264" or "libopenh264"
    std::uint32_t source_width() const;
    std::uint32_t source_height() const;
    std::uint32_t output_width() const;      // the size really encoded
    std::uint32_t output_height() const;
    std::uint32_t bitrate() const;
    std::uint32_t profile() const;           // 66 Baseline, 77 Main, 100 High
    std::uint8_t frame_rate() const;
    bool recording() const;
    bool hardware() const;
    bool has_scaler() const;
    std::int64_t sample_duration() const;    // 100-nanosecond units
    std::int64_t sample_time() const;        // of the next frame, 100-nanosecond units

private:
    friend struct H264EncoderAccess;
    explicit H264Encoder(std::unique_ptr<H264EncoderState> state);
    std::unique_ptr<H264EncoderState> state_;
};

// Opens an encoder. `device` null: software only, no scaler, the output size becomes the source size.
Result<H264Encoder> open_h264_encoder(const H264EncoderConfig& config, const EncoderDevice* device);

// Encodes one picture (any size; it is scaled to the output size). Returns the access units that
// came out while it went in, oldest first (possibly none). The encoder stays usable after an error.
Result<std::vector<AccessUnit>> encode_h264_frame(H264Encoder& encoder, const BgraImage& frame,
                                                  bool force_key_frame);

// Properties a caller may change while encoding.
enum class CodecProperty {
    mean_bit_rate,     // bits per second
    force_key_frame,   // 1: the next picture is a key frame
};

// Applies one property; false (with one stderr line naming `display_name`) when it was not applied.
bool set_codec_property(H264Encoder& encoder, CodecProperty property, std::uint32_t value,
                        std::string_view display_name);

}  // namespace zarvel::mf_h264
