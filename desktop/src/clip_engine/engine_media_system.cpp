// The engine's real media: the live capture session of the screen, the H.264 encoder in recording
// mode on the capture's encoder device, and the speaker thread.
#include "desktop/src/clip_engine/engine_media.hpp"
#include "desktop/src/clip_engine/speaker_audio.hpp"
#include "desktop/src/win_capture/capture_session.hpp"

namespace zarvel::clip_engine {

namespace {

class SystemEncoder final : public ClipEncoder {
public:
    explicit SystemEncoder(mf_h264::H264Encoder e) : encoder_(std::move(e)) {}
    std::uint32_t output_width() const override { return encoder_.output_width(); }
    std::uint32_t output_height() const override { return encoder_.output_height(); }
    Result<std::vector<mf_h264::AccessUnit>> encode(const ClipPicture& picture, bool force_key_frame) override {
        return mf_h264::encode_h264_frame(encoder_, picture.image, force_key_frame);
    }

private:
    mf_h264::H264Encoder encoder_;
};

}  // namespace

EngineMedia system_engine_media() {
    EngineMedia m;
    m.create_device = []() -> Result<CaptureDeviceRef> {
        auto device = win_capture::create_capture_device();
        if (!device) return fail(device.error());
        return std::static_pointer_cast<void>(std::make_shared<win_capture::CaptureDevice>(std::move(*device)));
    };
    // The capture thread's session uses its own reference to the device (a copy of the record).
    m.run_capture = [](const CaptureDeviceRef& device, const std::string& source_id, std::uint8_t fps,
                       const std::function<bool()>& stop,
                       const std::function<void(win_capture::CapturedFrame)>& sink) -> Status {
        const auto* d = static_cast<const win_capture::CaptureDevice*>(device.get());
        return win_capture::run_capture_session(win_capture::CaptureSource{source_id, "screen", fps},
                                                d ? *d : win_capture::CaptureDevice{}, stop, sink);
    };
    m.open_encoder = [](const CaptureDeviceRef& device,
                        const mf_h264::H264EncoderConfig& config) -> Result<std::unique_ptr<ClipEncoder>> {
        const auto* d = static_cast<const win_capture::CaptureDevice*>(device.get());
        auto e = mf_h264::open_h264_encoder(config, d ? &d->encoder : nullptr);
        if (!e) return fail(e.error());
        return std::unique_ptr<ClipEncoder>(new SystemEncoder(std::move(*e)));
    };
    m.run_audio = clip_audio_thread;
    return m;
}

}  // namespace zarvel::clip_engine
