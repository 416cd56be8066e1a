#include "desktop/src/native_webrtc/voice_codecs.hpp"

#include <opus/opus.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

namespace zarvel::native_webrtc {

namespace {

// How speexdsp's speech probability is read by the gate (speech from 0.45, slow noise floor from 0.5).
// Measured over 10 ms frames of spoken sentences (espeak-ng) and of white, pink and brown noise and a
// mains hum (sox), alone and mixed: settled steady noise reads 0.3 to 0.7 with a few frames up to 0.85,
// speech 0.95 to 0.99, and every fresh state reads 0.99 for about its first 0.5 s, noise or not, while
// its noise estimate forms. So the first 50 frames of a state give 0, and after that 0.80..0.99 is
// spread over 0..1: a frame counts as speech from 0.886 and slows the floor from 0.895.
constexpr int kSettlingFrames = 50;
constexpr float kProbabilityFrom = 0.80f;
constexpr float kProbabilitySpan = 0.19f;

float voice_probability(float speex_probability) {
    return std::clamp((speex_probability - kProbabilityFrom) / kProbabilitySpan, 0.0f, 1.0f);
}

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
        // A fresh state has no noise estimate yet and calls everything speech until it has one.
        if (frames_ < kSettlingFrames) {
            ++frames_;
            return 0.0f;
        }
        return voice_probability(static_cast<float>(percent) / 100.0f);
    }

private:
    SpeexPreprocessState* state_;
    int frames_ = 0;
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
