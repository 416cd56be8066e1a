#pragma once
// The microphone's voice chain, one 20 ms frame at a time: 48 kHz resampling, noise suppression on
// two 480-sample halves, the voice gate (automatic or by a fixed sensitivity), the gain ramp and Opus.
// The suppressor and the encoder are small interfaces, so that the chain runs in tests with scripted
// ones; the real ones are libspeexdsp's preprocessor and libopus (voice_codecs.hpp).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "desktop/src/native_webrtc/transport.hpp"

namespace zarvel::native_webrtc {

inline constexpr std::size_t kVoiceFrame = 960;
inline constexpr std::size_t kSuppressorFrame = 480;
inline constexpr std::size_t kMaxOpusPacket = 512;

// Cleans 480 samples on the 16-bit scale; answers the probability (0..1) that they hold speech.
class NoiseSuppressor {
public:
    virtual ~NoiseSuppressor() = default;
    virtual float process(std::span<const float, kSuppressorFrame> in, std::span<float, kSuppressorFrame> out) = 0;
};
using SuppressorFactory = std::function<std::unique_ptr<NoiseSuppressor>()>;

// Encodes 960 samples; answers the packet's length (0 for an empty packet) or the library's error.
class VoiceEncoder {
public:
    virtual ~VoiceEncoder() = default;
    virtual Result<std::size_t> encode(std::span<const std::int16_t, kVoiceFrame> pcm,
                                       std::span<std::uint8_t, kMaxOpusPacket> packet) = 0;
};

struct NativeVoiceState {
    explicit NativeVoiceState(std::uint32_t input_rate, SuppressorFactory factory);

    std::vector<float> pending;
    double step = 1.0;
    double position = 0.0;
    float last_input = 0.0f;
    bool previous_suppressor_ran = true;
    SuppressorFactory make_suppressor;
    std::unique_ptr<NoiseSuppressor> suppressor;
    float gate_gain = 0.0f;       // G
    float noise_floor = 0.0015f;  // F
    int speech_count = 0;         // S
    int hold = 0;
    float previous_level = 0.0f;
    std::array<float, kVoiceFrame> frame{};
    std::array<float, kVoiceFrame> processed{};
    std::array<float, kSuppressorFrame> suppressor_in{};
    std::array<float, kSuppressorFrame> suppressor_out{};
    std::array<std::int16_t, kVoiceFrame> pcm{};
    std::array<std::uint8_t, kMaxOpusPacket> packet{};
};

// Appends one capture block to pending at 48 kHz (linear interpolation from the last input).
void resample_native_block(NativeVoiceState& state, std::span<const float> block);
// Appends a block as it is (the device runs at 48 kHz) or resampled.
void take_native_block(NativeVoiceState& state, std::span<const float> block);

// The gate's decision for one frame that is not muted: the target gain, 0 or 1.
float native_voice_gate(NativeVoiceState& state, float level, bool transient, std::optional<float> probability,
                        bool noise_suppression, bool auto_sensitivity, std::int32_t sensitivity_x10);

// What one frame did, for the tests and the worker.
struct VoiceFrameOutcome {
    float level = 0.0f;
    float target = 0.0f;
    bool transient = false;
    std::optional<float> probability;
    std::size_t packet_bytes = 0;
    bool written = false;
    bool encode_failed = false;  // the worker pauses 20 ms after one
};

// Processes the first 960 pending samples into one Opus packet and writes it on the track; records
// failures and the statistics of a written frame in the transport.
VoiceFrameOutcome process_native_voice_frame(NativeVoiceState& state, VoiceEncoder& encoder, SampleTrack& track,
                                             NativeRtcTransport& transport);

// The tuning command's conversions: gain held to [0, 4] x 1000, sensitivity to [-100, 0] dB x 10,
// rounded half away from zero; a value that is not a number stores 0.
std::uint32_t gain_milli_from(float gain);
std::int32_t sensitivity_x10_from(float decibels);

// The two synchronous commands.
Status native_rtc_set_audio_muted(const std::string& transport_id, bool muted);
Status native_rtc_set_audio_tuning(const std::string& transport_id, std::optional<float> gain,
                                   std::optional<float> sensitivity_db, std::optional<bool> auto_sensitivity,
                                   std::optional<bool> noise_suppression);

}  // namespace zarvel::native_webrtc
