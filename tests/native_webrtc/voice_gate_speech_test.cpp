// The automatic voice gate with the real suppressor: spoken sentences (espeak-ng, at its own 22.05 kHz
// and resampled by the chain) open it, steady noise of several colours never does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/src/native_webrtc/voice.hpp"
#include "desktop/src/native_webrtc/voice_codecs.hpp"

namespace zarvel::native_webrtc {
namespace {

// rate comes from the fmt chunk; samples are 16-bit values divided by 32768, so they lie in [-1,
// 1).
struct Speech {
    std::uint32_t rate = 0;
    std::vector<float> samples;
};

// espeak-ng's WAV output: RIFF, a "fmt " chunk, then "data" with 16-bit mono samples.
Speech spoken(const std::string& text) {
    Speech out;
    // The text goes inside single quotes in a shell command, so it must hold no single quote;
    // stderr is discarded.
    const std::string command = "espeak-ng -v en-us -s 150 --stdout '" + text + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed start, or output that is empty or too short, leaves rate at 0, which the speech
    // test reports as espeak-ng being needed.
    if (!pipe) return out;
    std::string wav;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) wav.append(buffer, n);
    ::pclose(pipe);
    // Reads a little-endian 32-bit value at byte `at`.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at])) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 3])) << 24;
    };
    // 44 bytes is the smallest RIFF/WAVE header with fmt and data chunk headers.
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return out;
    // Chunks start after the 12-byte RIFF header; each one is a 4-byte id, a 4-byte size, and a
    // body padded to an even length.
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        std::size_t size = u32(at + 4);
        // The sample rate sits 4 bytes into the fmt body, which is 12 bytes from the chunk start.
        if (id == "fmt ") out.rate = u32(at + 12);
        if (id == "data") {
            // espeak-ng writing to a pipe cannot go back to fill in the size.
            size = std::min(size, wav.size() - at - 8);
            // Little-endian signed 16-bit samples; an odd trailing byte is skipped.
            for (std::size_t i = 0; i + 1 < size; i += 2) {
                const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[at + 8 + i]) |
                                                         static_cast<std::uint8_t>(wav[at + 9 + i]) << 8);
                out.samples.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        // Skips the 8-byte header, the body, and the pad byte an odd size adds.
        at += 8 + size + (size & 1);
    }
    return out;
}

enum class Colour { white, pink, brown };

// Steady noise of a colour at an rms level, from a fixed seed.
std::vector<float> noise(Colour colour, std::size_t count, float rms, std::uint32_t seed = 7) {
    std::vector<float> out(count);
    float b0 = 0, b1 = 0, b2 = 0, walk = 0;
    for (auto& v : out) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23, minus 1, give a uniform value in [-1, 1).
        const float w = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        switch (colour) {
            case Colour::white: v = w; break;
            case Colour::pink:  // Paul Kellet's economy filter
                b0 = 0.99765f * b0 + w * 0.0990460f;
                b1 = 0.96300f * b1 + w * 0.2965164f;
                b2 = 0.57000f * b2 + w * 1.0526913f;
                v = b0 + b1 + b2 + w * 0.1848f;
                break;
            case Colour::brown:
                // The 0.995 leak keeps the walk bounded, where a plain sum would drift.
                walk = 0.995f * walk + w * 0.1f;
                v = walk;
                break;
        }
    }
    double squares = 0;
    for (float v : out) squares += static_cast<double>(v) * v;
    // Target rms over measured rms; for example, a measured 0.5 with a target of 0.03 scales every
    // sample by 0.06.
    const float scale = rms / static_cast<float>(std::sqrt(squares / static_cast<double>(count)));
    for (auto& v : out) v *= scale;
    return out;
}

// Every frame encodes to one byte, so each frame counts as written and the gate's target is the
// only result that varies.
struct NullEncoder : VoiceEncoder {
    Result<std::size_t> encode(std::span<const std::int16_t, kVoiceFrame>, std::span<std::uint8_t, kMaxOpusPacket>) override {
        return std::size_t{1};
    }
};
struct NullTrack : SampleTrack {
    Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override { return {}; }
};

// The gate's target of every 20 ms frame for a capture at `rate`, fed in 10 ms blocks.
std::vector<float> gate(const std::vector<float>& capture, std::uint32_t rate) {
    NativeRtcTransport t;
    NativeVoiceState state(rate, speex_suppressor_factory());
    NullEncoder encoder;
    NullTrack track;
    std::vector<float> targets;
    const std::size_t block = rate / 100;
    for (std::size_t at = 0; at + block <= capture.size(); at += block) {
        take_native_block(state, std::span(capture).subspan(at, block));
        while (state.pending.size() >= kVoiceFrame)
            targets.push_back(process_native_voice_frame(state, encoder, track, t).target);
    }
    return targets;
}

TEST(VoiceGateOnSpeech, SteadyNoiseNeverOpensTheGate) {
    struct Case {
        const char* name;
        Colour colour;
        float rms;
    } cases[] = {
        {"quiet white", Colour::white, 0.005f}, {"white", Colour::white, 0.03f}, {"loud white", Colour::white, 0.12f},
        {"pink", Colour::pink, 0.03f},          {"loud pink", Colour::pink, 0.1f}, {"brown", Colour::brown, 0.03f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 8 s at 48 kHz is 384,000 samples: 800 blocks of 480 samples and 400 frames of 960.
        const auto targets = gate(noise(c.colour, 48000 * 8, c.rms), 48000);
        ASSERT_EQ(targets.size(), 400u);
        int open = 0;
        for (float v : targets) open += v > 0.0f;
        EXPECT_EQ(open, 0) << "the gate opened on noise";
    }
}

TEST(VoiceGateOnSpeech, SpokenSentencesOpenItAlsoOverNoise) {
    const Speech speech = spoken(
        "The quick brown fox jumps over the lazy dog. Please join the voice channel and tell me what you think "
        "about the new map.");
    // A rate of 0 means espeak-ng's output could not be read.
    ASSERT_GT(speech.rate, 0u) << "espeak-ng (scripts/packages.txt) is needed for this test";
    // At least four seconds of speech, so that more than 100 spoken frames are possible.
    ASSERT_GT(speech.samples.size(), speech.rate * 4);
    struct Case {
        const char* name;
        float speech_gain;
        float noise_rms;
    } cases[] = {{"clean", 1.0f, 0.0005f}, {"over white noise", 1.0f, 0.02f}, {"softer, over white noise", 0.3f, 0.01f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One second before the words, as a microphone that was open before the user spoke.
        const std::size_t lead = speech.rate;
        std::vector<float> capture = noise(Colour::white, lead + speech.samples.size(), c.noise_rms, 11);
        // voiced holds the words alone, so each frame is classed by the words' own energy and not
        // by the added noise.
        std::vector<float> voiced(lead + speech.samples.size(), 0.0f);
        for (std::size_t i = 0; i < speech.samples.size(); ++i) {
            voiced[lead + i] = speech.samples[i] * c.speech_gain;
            capture[lead + i] += voiced[lead + i];
        }
        const auto targets = gate(capture, speech.rate);
        // Frames (20 ms) in which the words carry energy, and how many of them the gate let through.
        const std::size_t frame = speech.rate / 50;
        int spoken_frames = 0, open_while_spoken = 0, open_before = 0;
        for (std::size_t f = 0; f < targets.size() && (f + 1) * frame <= voiced.size(); ++f) {
            double squares = 0;
            for (std::size_t i = f * frame; i < (f + 1) * frame; ++i) squares += static_cast<double>(voiced[i]) * voiced[i];
            // The threshold scales with the gain, so the softer case uses the same relative level.
            const bool words = std::sqrt(squares / static_cast<double>(frame)) > 0.02 * c.speech_gain;
            // Only frames that end inside the one-second lead count as before speech.
            if ((f + 1) * frame <= lead) open_before += targets[f] > 0.0f;
            if (!words) continue;
            ++spoken_frames;
            open_while_spoken += targets[f] > 0.0f;
        }
        EXPECT_EQ(open_before, 0) << "opened before anyone spoke";
        ASSERT_GT(spoken_frames, 100);
        // At least 80%, with integer division: 150 spoken frames need 120 open.
        EXPECT_GE(open_while_spoken, spoken_frames * 8 / 10)
            << open_while_spoken << " of " << spoken_frames << " spoken frames went through";
    }
}

}  // namespace
}  // namespace zarvel::native_webrtc
