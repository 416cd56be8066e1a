// One 20 ms voice frame of the native microphone path (44.1 kHz block resampled to 48 kHz, speexdsp
// suppression on both halves, the gate and ramp, Opus) next to the bare libraries doing the
// suppression and the encode alone on the same samples.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "desktop/src/native_webrtc/voice.hpp"
#include "desktop/src/native_webrtc/voice_codecs.hpp"

namespace nw = zarvel::native_webrtc;

namespace {

// Discards every encoded packet and reports success with an empty Status, so the measured time
// covers only the audio work and the encode.
struct NullTrack : nw::SampleTrack {
    zarvel::Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override { return {}; }
};

// Builds n samples of a 180 Hz tone whose loudness swings at 3 Hz between 0 and 0.2, plus a small
// noise floor; the fixed seed gives every run the same signal.
std::vector<float> speechish(std::size_t n, double rate) {
    std::vector<float> x(n);
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < n; ++i) {
        // A linear congruential step modulo 2^32; the top 24 bits divided by 16777216 give a value
        // in [0, 1), so the noise term spans ±0.005.
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
        x[i] = static_cast<float>(0.2 * envelope * std::sin(2 * std::numbers::pi * 180.0 * t) +
                                  0.01 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

void BM_OurVoiceFrame(benchmark::State& state) {
    auto encoder = nw::open_native_opus_encoder(42000);
    nw::NativeVoiceState voice(44100, nw::speex_suppressor_factory());
    nw::NativeRtcTransport transport;
    NullTrack track;
    const auto input = speechish(44100, 44100.0);
    // Walks the one-second input in 882-sample blocks; after 44100 / 882 = 50 blocks the check
    // below wraps it to 0, so the same second repeats.
    std::size_t at = 0;
    for (auto _ : state) {
        // 882 input samples at 44.1 kHz are one 20 ms frame at 48 kHz.
        if (at + 882 > input.size()) at = 0;
        nw::take_native_block(voice, std::span<const float>(input.data() + at, 882));
        at += 882;
        // Encodes every full frame that pending holds, so how many frames one iteration costs
        // depends on what take_native_block left there.
        while (voice.pending.size() >= nw::kVoiceFrame)
            benchmark::DoNotOptimize(nw::process_native_voice_frame(voice, **encoder, track, transport));
    }
    state.SetLabel("resample + suppress + gate + Opus");
}
BENCHMARK(BM_OurVoiceFrame)->Unit(benchmark::kMicrosecond);

void BM_BareSpeexAndOpus(benchmark::State& state) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(42000));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(6));
    // A 480-sample suppressor at 48 kHz, so each 960-sample (20 ms) frame goes through it as two
    // halves below.
    SpeexPreprocessState* pre = speex_preprocess_state_init(480, 48000);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_VAD, &on);
    const auto input = speechish(48000, 48000.0);
    std::vector<spx_int16_t> pcm(960);
    unsigned char packet[512];
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + 960 > input.size()) at = 0;
        // Scales to 16-bit by 32767; the signal's magnitude stays under 0.205, so no sample
        // overflows.
        for (std::size_t i = 0; i < 960; ++i) pcm[i] = static_cast<spx_int16_t>(input[at + i] * 32767.0f);
        at += 960;
        speex_preprocess_run(pre, pcm.data());
        speex_preprocess_run(pre, pcm.data() + 480);
        benchmark::DoNotOptimize(opus_encode(enc, pcm.data(), 960, packet, sizeof packet));
    }
    speex_preprocess_state_destroy(pre);
    opus_encoder_destroy(enc);
    state.SetLabel("bare speexdsp x2 + opus_encode");
}
BENCHMARK(BM_BareSpeexAndOpus)->Unit(benchmark::kMicrosecond);

}  // namespace
