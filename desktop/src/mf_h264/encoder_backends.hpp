#pragma once
// The codec libraries behind the encoder: one small interface, one opener per library. Internal to
// the encoder (and its tests); no codec header here.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"

namespace zarvel::mf_h264 {

struct BackendRequest {
    std::uint32_t width = 0;   // the encoded size
    std::uint32_t height = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t frame_rate = 1;  // already at least 1
    bool recording = false;
    std::uint32_t profile = 66;
};

// Writable input planes of the next picture: I420 (three planes) or NV12 (two).
struct InputPlanes {
    std::uint8_t* data[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
    bool nv12 = false;
};

class EncoderBackend {
public:
    virtual ~EncoderBackend() = default;
    virtual const std::string& name() const = 0;
    virtual bool hardware() const = 0;
    // Planes to fill with the next picture; the error is the library's text.
    virtual Result<InputPlanes> writable_input() = 0;
    // Hands the filled picture (the index-th accepted one) to the library; the error is its text.
    virtual Status push(std::int64_t index, bool key_frame) = 0;
    // Every access unit the library has ready, oldest first; the error is its text.
    virtual Result<std::vector<AccessUnit>> drain() = 0;
    // Changes the mean bit rate for the following pictures; the error is the library's text.
    virtual Status set_bitrate(std::uint32_t bitrate) = 0;
};

// A hardware device for the vaapi encoder, or null when the render node cannot be opened.
std::shared_ptr<void> open_vaapi_device(const std::string& render_node);
bool vaapi_encoder_present();
bool x264_encoder_present();
bool openh264_encoder_present();

// Each fails with the library's text for the refused configuration.
Result<std::unique_ptr<EncoderBackend>> open_vaapi_backend(const BackendRequest& request,
                                                           const std::shared_ptr<void>& device);
Result<std::unique_ptr<EncoderBackend>> open_x264_backend(const BackendRequest& request);
Result<std::unique_ptr<EncoderBackend>> open_openh264_backend(const BackendRequest& request);

}  // namespace zarvel::mf_h264
