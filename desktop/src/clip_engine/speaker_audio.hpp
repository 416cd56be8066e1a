#pragma once
// Speaker sound for the replay ring: what the default output device plays, as 16-bit stereo blocks
// at 44.1 or 48 kHz stamped in engine time.
#include <span>

#include "desktop/src/clip_engine/clip_engine.hpp"

namespace zarvel::clip_engine {

struct ClipSpeakerContext {
    std::chrono::steady_clock::time_point started;
    SharedRing ring;
    std::int64_t window_micros = 0;
    std::size_t channels = 1;       // at least 1
    std::uint32_t device_rate = 0;
    std::uint32_t target_rate = 48000;
};

// 44100 stays 44100; every other device rate is stored at 48000.
inline std::uint32_t clip_target_rate(std::uint32_t device_rate) { return device_rate == 44100 ? 44100 : 48000; }

void clip_speaker_input_i16(const ClipSpeakerContext& ctx, std::span<const std::int16_t> samples);
void clip_speaker_input_f32(const ClipSpeakerContext& ctx, std::span<const float> samples);
std::vector<std::int16_t> resample_stereo_i16(std::span<const std::int16_t> samples, std::uint32_t from,
                                              std::uint32_t to);
void store_clip_audio_block(const ClipSpeakerContext& ctx, std::vector<std::int16_t> block);

// The speaker thread's body: records until `stop` is set. Its errors mean "no sound".
Status clip_audio_thread(std::uint32_t seconds, std::chrono::steady_clock::time_point started, StopFlag stop,
                         SharedRing ring);

}  // namespace zarvel::clip_engine
