// The voice chain with a scripted suppressor, encoder and track: the gate, mute, ramps, tuning, the
// 44.1 kHz resampling and the failures of one frame; then a round trip through the real Opus encoder.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <deque>
#include <numbers>

#include "desktop/src/native_webrtc/voice.hpp"
#include "desktop/src/native_webrtc/voice_codecs.hpp"

namespace zarvel::native_webrtc {
namespace {

// Shared by the fixture and every suppressor it makes: probability is what process returns, made
// counts factory calls, and runs counts process calls.
struct Script {
    float probability = 0.0f;
    int made = 0;
    int runs = 0;
};

// Passes the samples through and answers the probability the test sets.
struct ScriptedSuppressor : NoiseSuppressor {
    explicit ScriptedSuppressor(Script& s) : script(s) {}
    Script& script;
    float process(std::span<const float, kSuppressorFrame> in, std::span<float, kSuppressorFrame> out) override {
        ++script.runs;
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] * 0.5f;  // visibly "cleaned"
        return script.probability;
    }
};

// Keeps the last PCM it was given and returns queued answers in order; once the queue is empty,
// every frame encodes to 40 bytes.
struct ScriptedEncoder : VoiceEncoder {
    std::deque<Result<std::size_t>> answers;
    std::vector<std::int16_t> last_pcm;
    Result<std::size_t> encode(std::span<const std::int16_t, kVoiceFrame> pcm,
                               std::span<std::uint8_t, kMaxOpusPacket>) override {
        last_pcm.assign(pcm.begin(), pcm.end());
        if (answers.empty()) return std::size_t{40};
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Every write must carry a 20 ms duration; refuse makes writes fail without counting them.
struct RecordingTrack : SampleTrack {
    int writes = 0;
    bool refuse = false;
    Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds d) override {
        EXPECT_EQ(d, std::chrono::milliseconds(20));
        if (refuse) return fail("track stopped");
        ++writes;
        return {};
    }
};

class Voice : public ::testing::Test {
protected:
    Script script;
    NativeRtcTransport t;
    ScriptedEncoder encoder;
    RecordingTrack track;
    // A 48 kHz state whose factory counts every suppressor it makes; made is already 1 straight
    // after construction.
    NativeVoiceState state{48000, [this] {
                               ++script.made;
                               return std::unique_ptr<NoiseSuppressor>(std::make_unique<ScriptedSuppressor>(script));
                           }};

    // One frame of a sine of the given amplitude (or silence), processed.
    VoiceFrameOutcome frame(float amplitude, float probability = 0.0f) {
        script.probability = probability;
        for (std::size_t i = 0; i < kVoiceFrame; ++i)
            state.pending.push_back(amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 300.0f * i / 48000.0f));
        return process_native_voice_frame(state, encoder, track, t);
    }
    NativeRtcTransportStats stats() { return **t.stats.lock(); }
};

// Silence is encoded and written on every frame while the gate stays shut.
TEST_F(Voice, SilenceIsStillEncodedEveryFrame) {
    for (int i = 0; i < 50; ++i) {
        auto o = frame(0.0f);
        EXPECT_EQ(o.target, 0.0f);
        EXPECT_TRUE(o.written);
    }
    EXPECT_EQ(stats().audio_encoded_frames, 50u);
    EXPECT_EQ(track.writes, 50);
    EXPECT_EQ(state.gate_gain, 0.0f);
}

// The first speech frame gives S = 1 and stays shut; the second opens the gate. The gain closes
// 80% of the remaining gap each frame: 0.8, then 0.96, then 0.992.
TEST_F(Voice, AutomaticGateOpensOnTwoSpeechFramesAndHoldsNine) {
    EXPECT_EQ(frame(0.2f, 0.9f).target, 0.0f);  // S = 1
    EXPECT_EQ(frame(0.2f, 0.9f).target, 1.0f);  // S = 2: open, hold 10
    EXPECT_NEAR(state.gate_gain, 0.8f, 1e-5f);
    // One frame that is not speech keeps it open; the next speech frame opens it again.
    EXPECT_EQ(frame(0.2f, 0.1f).target, 1.0f);
    EXPECT_EQ(frame(0.2f, 0.9f).target, 1.0f);
    std::vector<float> targets;
    for (int i = 0; i < 11; ++i) targets.push_back(frame(0.0f, 0.0f).target);
    // S falls 2 → 1 → 0; the hold of 10 leaves the gate open for 9 more frames.
    EXPECT_EQ(std::count(targets.begin(), targets.begin() + 9, 1.0f), 9);
    EXPECT_EQ(targets[9], 0.0f);
    EXPECT_EQ(targets[10], 0.0f);
    // Quiet speech below the opening level never opens.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(frame(0.001f, 0.9f).target, 0.0f);
}

// With suppression off, the automatic gate still runs the suppressor to get a speech probability.
TEST_F(Voice, AutomaticGateWithoutSuppressionStillHearsSpeech) {
    t.noise_suppression.store(false);
    frame(0.2f, 0.9f);
    auto o = frame(0.2f, 0.9f);
    EXPECT_EQ(o.target, 1.0f);
    ASSERT_TRUE(o.probability);
    // The suppressor ran on a copy: the output is the microphone's, not the cleaned samples.
    EXPECT_NEAR(state.processed[100], state.frame[100], 1e-7f);
    EXPECT_GT(script.runs, 0);
    // Manual gate and no suppression: the suppressor is not needed at all.
    t.auto_sensitivity.store(false);
    const int runs = script.runs;
    // probability is empty when the suppressor was not run, and runs shows it was not called.
    EXPECT_FALSE(frame(0.2f).probability);
    EXPECT_EQ(script.runs, runs);
}

TEST_F(Voice, ManualThresholds) {
    t.auto_sensitivity.store(false);
    t.noise_suppression.store(false);
    const struct {
        std::int32_t x10;
        float amplitude;
        float target;
    } cases[] = {
        {-550, 0.0030f, 1.0f},  // rms 0.0021 over 0.00178
        {-550, 0.0020f, 0.0f},  // rms 0.0014
        {-1000, 0.0001f, 1.0f},
        {0, 0.9f, 0.0f},
    };
    for (const auto& c : cases) {
        // Clears the hold so that an earlier open frame cannot keep the gate open for this case.
        state.hold = 0;
        t.sensitivity_decibels_x10.store(c.x10);
        EXPECT_EQ(frame(c.amplitude).target, c.target) << c.x10 << " " << c.amplitude;
    }
    // 0 dB: only full scale reaches the threshold at unity gain; a gain above 1 lowers what is needed.
    state.hold = 0;
    // gain_milli 4000 is a gain of 4: 0.5 amplitude is 0.354 rms, and times 4 that is about 1.41,
    // over the 0 dB threshold.
    t.gain_milli.store(4000);
    EXPECT_EQ(frame(0.5f).target, 1.0f);
}

// After a silent frame, one sample of 0.5 gives an rms of 0.5/√960 ≈ 0.016. That clears the -100
// dB threshold, but the sudden jump is flagged as a transient and the target stays 0.
TEST_F(Voice, ClickIsATransient) {
    t.noise_suppression.store(false);
    t.auto_sensitivity.store(false);
    t.sensitivity_decibels_x10.store(-1000);
    frame(0.0f);
    state.pending.assign(kVoiceFrame, 0.0f);
    state.pending[480] = 0.5f;
    auto o = process_native_voice_frame(state, encoder, track, t);
    EXPECT_TRUE(o.transient);
    EXPECT_NEAR(o.level, 0.5f / std::sqrt(960.0f), 1e-4f);
    EXPECT_EQ(o.target, 0.0f);
    // With the gate open the click is attenuated to 0.16.
    state.gate_gain = 1.0f;
    state.hold = 5;
    state.previous_level = 0.0f;
    state.pending.assign(kVoiceFrame, 0.0f);
    state.pending[480] = 0.5f;
    o = process_native_voice_frame(state, encoder, track, t);
    EXPECT_TRUE(o.transient);
    // 0.5 × 32767 × 0.16 is 2621.36, checked to within 2.
    EXPECT_NEAR(encoder.last_pcm[480], static_cast<int>(0.5f * 32767 * 0.16f), 2);
}

// Four speech frames bring the gain to 0.992. Muting reports a level of 0 and ramps the gain to 0
// across the frame. It also clears the hold and the speech count, so after unmuting two speech
// frames are needed again.
TEST_F(Voice, MuteSilencesWithinTheFirstMutedFrame) {
    for (int i = 0; i < 4; ++i) frame(0.2f, 0.9f);
    ASSERT_GT(state.gate_gain, 0.99f);
    t.muted.store(true);
    auto o = frame(0.2f, 0.9f);
    EXPECT_EQ(o.level, 0.0f);
    EXPECT_EQ(stats().last_audio_level, 0.0f);
    EXPECT_EQ(state.gate_gain, 0.0f);
    EXPECT_EQ(encoder.last_pcm.back(), 0);  // silent by the end of the frame
    EXPECT_NE(encoder.last_pcm[20], 0);    // a ramp, not a cut
    EXPECT_EQ(state.hold, 0);
    EXPECT_EQ(state.speech_count, 0);
    // A fully muted frame is all zeros but is still written, so packets keep flowing.
    auto muted_again = frame(0.2f, 0.9f);
    EXPECT_TRUE(std::all_of(encoder.last_pcm.begin(), encoder.last_pcm.end(), [](auto s) { return s == 0; }));
    EXPECT_TRUE(muted_again.written);
    t.muted.store(false);
    frame(0.2f, 0.9f);
    frame(0.2f, 0.9f);
    EXPECT_NEAR(state.gate_gain, 0.8f, 1e-5f);
    frame(0.2f, 0.9f);
    EXPECT_NEAR(state.gate_gain, 0.96f, 1e-5f);
    frame(0.2f, 0.9f);
    EXPECT_NEAR(state.gate_gain, 0.992f, 1e-5f);
}

// One suppressor is made when the state is built. With suppression and automatic sensitivity both
// off it is not used. Turning suppression back on makes a new one instead of reusing the old
// state, and later frames keep that new one.
TEST_F(Voice, SuppressorStartsFreshAfterBeingOff) {
    EXPECT_EQ(script.made, 1);
    frame(0.1f);
    t.noise_suppression.store(false);
    t.auto_sensitivity.store(false);
    frame(0.1f);
    frame(0.1f);
    EXPECT_EQ(script.made, 1);
    t.noise_suppression.store(true);
    frame(0.1f);
    EXPECT_EQ(script.made, 2);
    frame(0.1f);
    EXPECT_EQ(script.made, 2);
}

// An encode error and an empty packet each count as a dropped frame. A refused write counts as a
// missed deadline and is not counted as encoded. The next good frame clears last_error, and each
// message carries its own prefix.
TEST_F(Voice, FailuresCostOneFrame) {
    encoder.answers.push_back(fail("bad arg"));
    auto o = frame(0.1f);
    EXPECT_TRUE(o.encode_failed);
    EXPECT_EQ(stats().audio_dropped_frames, 1u);
    EXPECT_EQ(stats().last_error, "Unable to encode Opus: bad arg");
    encoder.answers.push_back(std::size_t{0});
    frame(0.1f);
    EXPECT_EQ(stats().audio_dropped_frames, 2u);
    EXPECT_EQ(stats().last_error, "Opus encoder produced an empty packet");
    track.refuse = true;
    frame(0.1f);
    EXPECT_EQ(stats().missed_deadlines, 1u);
    EXPECT_EQ(stats().audio_encoded_frames, 0u);
    EXPECT_EQ(stats().last_error, "Unable to write native Opus RTP frame: track stopped");
    track.refuse = false;
    frame(0.1f);
    EXPECT_EQ(stats().audio_encoded_frames, 1u);
    EXPECT_EQ(stats().last_error, std::nullopt);
}

// step is 44100/48000 = 0.91875 input samples per output sample, so 441 inputs give about 480
// outputs. pending is never drained here, so the total over 100 blocks divided by 100 is the
// average.
TEST(VoiceResampling, A44kDeviceBecomes48k) {
    NativeVoiceState s(44100, nullptr);
    EXPECT_DOUBLE_EQ(s.step, 0.91875);
    std::vector<float> block(441);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 1000.0f;
    std::size_t produced = 0;
    for (int b = 0; b < 100; ++b) {
        take_native_block(s, block);
        produced = s.pending.size();
    }
    EXPECT_NEAR(static_cast<double>(produced) / 100.0, 480.0, 0.5);
    // The first output of a block interpolates between the previous block's last sample and its first.
    NativeVoiceState r(44100, nullptr);
    // Position 0.5 lies halfway between last_input 1.0 and x[0] = 0, giving 0.5.
    r.last_input = 1.0f;
    r.position = 0.5;
    const float x[] = {0.0f, 0.0f};
    resample_native_block(r, x);
    EXPECT_FLOAT_EQ(r.pending[0], 0.5f);
    // At 48 kHz nothing is resampled: 2 samples in, 2 out.
    NativeVoiceState same(48000, nullptr);
    take_native_block(same, x);
    EXPECT_EQ(same.pending.size(), 2u);
}

// Gains are clamped to 0–4000 milli and rounded (1.2345 gives 1235). Sensitivities are clamped to
// -1000–0 tenths and rounded (-55.56 gives -556). NaN gives 0 in both.
TEST(VoiceTuning, StoredValues) {
    const std::pair<float, std::uint32_t> gains[] = {{5, 4000}, {-1, 0}, {1.2345f, 1235}, {std::nanf(""), 0}};
    for (auto [g, m] : gains) EXPECT_EQ(gain_milli_from(g), m) << g;
    const std::pair<float, std::int32_t> dbs[] = {{-150, -1000}, {10, 0}, {-55.56f, -556}, {std::nanf(""), 0}};
    for (auto [d, x] : dbs) EXPECT_EQ(sensitivity_x10_from(d), x) << d;

    // Resetting before and after keeps the "tuned" id from reaching other tests.
    reset_native_registry_for_tests();
    auto t = std::make_shared<NativeRtcTransport>();
    t->transport_id = "tuned";
    ASSERT_TRUE(store_native_transport(t));
    // nullopt leaves a setting as it is: after these calls only the gain (2.0, so 2000) and noise
    // suppression (off, from the fourth argument) have changed, and the sensitivity and automatic
    // mode keep -550 and true.
    ASSERT_TRUE(native_rtc_set_audio_tuning("tuned", 2.0f, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(native_rtc_set_audio_tuning("tuned", std::nullopt, std::nullopt, std::nullopt, false));
    EXPECT_EQ(t->gain_milli.load(), 2000u);
    EXPECT_EQ(t->sensitivity_decibels_x10.load(), -550);
    EXPECT_TRUE(t->auto_sensitivity.load());
    EXPECT_FALSE(t->noise_suppression.load());
    ASSERT_TRUE(native_rtc_set_audio_muted("tuned", true));
    EXPECT_TRUE(t->muted.load());
    // An id that is not in the registry fails with the no-longer-running message.
    EXPECT_EQ(native_rtc_set_audio_muted("gone", true).error(), "Zarvel native RTC transport is no longer running");
    EXPECT_EQ(native_rtc_set_audio_tuning("gone", 1.0f, {}, {}, {}).error(),
              "Zarvel native RTC transport is no longer running");
    reset_native_registry_for_tests();
}

// A continuous 440 Hz tone at amplitude 10000 (the phase runs on across frames) is encoded and
// decoded frame by frame. Each packet must be non-empty and fit kMaxOpusPacket, and must decode to
// a full frame.
TEST(VoiceCodecs, OpusRoundTripKeepsTheTone) {
    auto encoder = open_native_opus_encoder(42000);
    ASSERT_TRUE(encoder) << encoder.error();
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::array<std::int16_t, kVoiceFrame> pcm{};
    std::array<std::uint8_t, kMaxOpusPacket> packet{};
    std::vector<std::int16_t> decoded(kVoiceFrame);
    double in_energy = 0, out_energy = 0;
    for (int f = 0; f < 50; ++f) {
        for (std::size_t i = 0; i < kVoiceFrame; ++i)
            pcm[i] = static_cast<std::int16_t>(
                10000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(f * kVoiceFrame + i) / 48000.0));
        auto bytes = (*encoder)->encode(pcm, packet);
        ASSERT_TRUE(bytes) << bytes.error();
        ASSERT_GT(*bytes, 0u);
        ASSERT_LE(*bytes, kMaxOpusPacket);
        const int got = opus_decode(decoder, packet.data(), static_cast<opus_int32>(*bytes), decoded.data(),
                                    static_cast<int>(kVoiceFrame), 0);
        ASSERT_EQ(got, static_cast<int>(kVoiceFrame));
        // The first 10 frames (200 ms) are left out of the energy sums.
        if (f < 10) continue;  // past the codec's start-up
        // The codec delays the signal; compare the energy of the tone rather than samples.
        for (std::size_t i = 0; i < kVoiceFrame; ++i) {
            in_energy += static_cast<double>(pcm[i]) * pcm[i];
            out_energy += static_cast<double>(decoded[i]) * decoded[i];
        }
    }
    opus_decoder_destroy(decoder);
    EXPECT_NEAR(out_energy / in_energy, 1.0, 0.25);
}

// Uniform noise of ±1000 goes through the real suppressor. After 100 frames to adapt, each frame
// must read as non-speech (p < 0.45), and the output energy must be under a quarter of the
// input's. A 180 Hz tone of amplitude 8000 over the same noise must then reach p ≥ 0.45 within 10
// frames.
TEST(VoiceCodecs, SpeexSuppressorQuietsSteadyNoise) {
    auto make = speex_suppressor_factory();
    auto s = make();
    std::array<float, kSuppressorFrame> in{}, out{};
    std::uint32_t seed = 1;
    double in_energy = 0, out_energy = 0;
    for (int f = 0; f < 200; ++f) {
        for (auto& v : in) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^24, minus 0.5, lie in [-0.5, 0.5); times 2000 that is
            // ±1000.
            v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2000.0f;
        }
        const float p = s->process(in, out);
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
        if (f < 100) continue;
        EXPECT_LT(p, 0.45f) << "steady noise read as speech at frame " << f;
        for (std::size_t i = 0; i < in.size(); ++i) {
            in_energy += in[i] * in[i];
            out_energy += out[i] * out[i];
        }
    }
    EXPECT_LT(out_energy, in_energy * 0.25);
    // A voiced sound over the same noise reads as speech.
    float p = 0.0f;
    for (int f = 0; f < 10; ++f) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double t = static_cast<double>(f * in.size() + i) / 48000.0;
            in[i] = static_cast<float>((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2000.0f +
                                       8000.0 * std::sin(2 * std::numbers::pi * 180.0 * t));
        }
        p = s->process(in, out);
    }
    EXPECT_GE(p, 0.45f);
}

}  // namespace
}  // namespace zarvel::native_webrtc
