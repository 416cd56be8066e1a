#pragma once
// The encoder's arithmetic and choices, kept apart from the codec libraries.
#include <cstdint>
#include <string>

namespace zarvel::mf_h264 {

inline std::uint32_t effective_frame_rate(std::uint8_t fps) { return fps == 0 ? 1u : fps; }

// 100-nanosecond units per frame.
inline std::int64_t sample_duration_for(std::uint8_t fps) { return 10'000'000 / effective_frame_rate(fps); }

// Pictures per group: 3 s in live mode, 1 s when recording.
inline std::uint32_t gop_size_for(std::uint8_t fps, bool recording) {
    return recording ? effective_frame_rate(fps) : 3 * effective_frame_rate(fps);
}

// The recording peak: bitrate x 3 saturating at the largest 32-bit value, then halved.
inline std::uint32_t recording_peak_bitrate(std::uint32_t bitrate) {
    const std::uint64_t triple = std::uint64_t{bitrate} * 3;
    const std::uint64_t sat = triple > 0xFFFFFFFFull ? 0xFFFFFFFFull : triple;
    return static_cast<std::uint32_t>(sat / 2);
}

inline std::int64_t advance_sample_time(std::int64_t time, std::int64_t duration) {
    if (duration > 0 && time > INT64_MAX - duration) return INT64_MAX;
    return time + duration;
}

// Profiles tried in turn: High, then Main, then Baseline when recording; Baseline only when live.
inline const std::uint32_t* profiles_to_try(bool recording, std::size_t& count) {
    static constexpr std::uint32_t kRecording[] = {100, 77, 66};
    static constexpr std::uint32_t kLive[] = {66};
    count = recording ? 3 : 1;
    return recording ? kRecording : kLive;
}

// The hardware path is skipped when the variable is set at all (also to an empty value).
bool hardware_encoder_disabled();

// A codec library's error code in the form the sentences carry: text, a blank, the code in
// parentheses as 0x and eight upper-case hex digits.
std::string codec_error_text(int code);

}  // namespace zarvel::mf_h264
