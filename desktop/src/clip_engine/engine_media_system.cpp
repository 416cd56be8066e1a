// The engine's real media: the H.264 encoder in recording mode, the speaker thread, and the screen
// capture of the windows facility.
#include "common/log.hpp"
#include "desktop/src/clip_engine/engine_capture.hpp"
#include "desktop/src/clip_engine/engine_media.hpp"
#include "desktop/src/clip_engine/speaker_audio.hpp"

namespace zarvel::clip_engine {

namespace {

struct SystemDevice {
    mf_h264::EncoderDevice encoder;
};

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
        return std::static_pointer_cast<void>(std::make_shared<SystemDevice>(SystemDevice{mf_h264::default_encoder_device()}));
    };
    m.run_capture = [](const CaptureDeviceRef&, const std::string& source_id, std::uint8_t fps,
                       const std::function<bool()>& stop,
                       const std::function<void(win_capture::CapturedFrame)>& sink) -> Status {
        return capture_screen_for_clips(source_id, fps, stop, sink);
    };
    m.open_encoder = [](const CaptureDeviceRef& device,
                        const mf_h264::H264EncoderConfig& config) -> Result<std::unique_ptr<ClipEncoder>> {
        const auto* d = static_cast<const SystemDevice*>(device.get());
        auto e = mf_h264::open_h264_encoder(config, d ? &d->encoder : nullptr);
        if (!e) return fail(e.error());
        return std::unique_ptr<ClipEncoder>(new SystemEncoder(std::move(*e)));
    };
    m.run_audio = clip_audio_thread;
    return m;
}

}  // namespace zarvel::clip_engine
