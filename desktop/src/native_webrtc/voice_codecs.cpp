#include "desktop/src/native_webrtc/voice_codecs.hpp"

#include <opus/opus.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace zarvel::native_webrtc {

namespace {

class SpeexSuppressor final : public NoiseSuppressor {
public:
    SpeexSuppressor() : state_(speex_preprocess_state_init(static_cast<int>(kSuppressorFrame), 48000)) {
        int on = 1;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        // The speech probability is computed with or without the VAD switch, which only prints a
        // warning and changes the run's return value.
        int off = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~SpeexSuppressor() override { speex_preprocess_state_destroy(state_); }
    SpeexSuppressor(const SpeexSuppressor&) = delete;
    SpeexSuppressor& operator=(const SpeexSuppressor&) = delete;

    float process(std::span<const float, kSuppressorFrame> in, std::span<float, kSuppressorFrame> out) override {
        for (std::size_t i = 0; i < kSuppressorFrame; ++i)
            samples_[i] = static_cast<spx_int16_t>(std::clamp(std::round(in[i]), -32768.0f, 32767.0f));
        speex_preprocess_run(state_, samples_);
        for (std::size_t i = 0; i < kSuppressorFrame; ++i) out[i] = samples_[i];
        int percent = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &percent);
        // speexdsp's probability settles at 0.4..0.5 on steady noise and reaches 0.95 or more on voiced
        // input; spread it so that noise reads near 0 and voice near 1 for the gate's thresholds.
        return std::clamp((static_cast<float>(percent) / 100.0f - 0.5f) / 0.45f, 0.0f, 1.0f);
    }

private:
    SpeexPreprocessState* state_;
    spx_int16_t samples_[kSuppressorFrame]{};
};

class OpusVoiceEncoder final : public VoiceEncoder {
public:
    explicit OpusVoiceEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
    ~OpusVoiceEncoder() override { opus_encoder_destroy(encoder_); }
    OpusVoiceEncoder(const OpusVoiceEncoder&) = delete;
    OpusVoiceEncoder& operator=(const OpusVoiceEncoder&) = delete;

    Result<std::size_t> encode(std::span<const std::int16_t, kVoiceFrame> pcm,
                               std::span<std::uint8_t, kMaxOpusPacket> packet) override {
        const opus_int32 n = opus_encode(encoder_, pcm.data(), static_cast<int>(kVoiceFrame), packet.data(),
                                         static_cast<opus_int32>(packet.size()));
        if (n < 0) return fail(opus_strerror(n));
        return static_cast<std::size_t>(n);
    }

private:
    OpusEncoder* encoder_;
};

}  // namespace

SuppressorFactory speex_suppressor_factory() {
    return [] { return std::unique_ptr<NoiseSuppressor>(std::make_unique<SpeexSuppressor>()); };
}

Result<std::unique_ptr<VoiceEncoder>> open_native_opus_encoder(std::uint32_t bitrate) {
    int error = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    if (!enc || error != OPUS_OK) return fail(opus_strerror(error));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(6));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(5));
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc, OPUS_SET_DTX(1));
    return std::unique_ptr<VoiceEncoder>(std::make_unique<OpusVoiceEncoder>(enc));
}

}  // namespace zarvel::native_webrtc
