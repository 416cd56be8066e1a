// Speaker blocks: down-mix to stereo, 16-bit, linear resampling, stamping and ring retention.
#include "desktop/src/clip_engine/speaker_audio.hpp"

#include <algorithm>
#include <cmath>

namespace zarvel::clip_engine {

namespace {

// NaN becomes silence; other values are clamped to [-1, 1], scaled by 32767 and truncated toward
// zero, so 1.0 gives 32767 and -1.0 gives -32767.
std::int16_t to_i16(float v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::trunc(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

template <class T, class ToFloat>
void speaker_input(const ClipSpeakerContext& ctx, std::span<const T> samples, ToFloat to_float) {
    // Zero channels counts as one; a trailing partial frame is dropped by the division.
    const std::size_t channels = std::max<std::size_t>(ctx.channels, 1);
    const std::size_t frames = samples.size() / channels;
    std::vector<std::int16_t> block(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const T* frame = samples.data() + f * channels;
        block[2 * f] = to_i16(to_float(frame[0]));
        // Mono is copied to both sides; with more than two channels only the first two are kept.
        block[2 * f + 1] = to_i16(to_float(channels == 1 ? frame[0] : frame[1]));
    }
    if (ctx.device_rate != ctx.target_rate) block = resample_stereo_i16(block, ctx.device_rate, ctx.target_rate);
    store_clip_audio_block(ctx, std::move(block));
}

}  // namespace

void clip_speaker_input_i16(const ClipSpeakerContext& ctx, std::span<const std::int16_t> samples) {
    speaker_input(ctx, samples, [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
}

void clip_speaker_input_f32(const ClipSpeakerContext& ctx, std::span<const float> samples) {
    speaker_input(ctx, samples, [](float v) { return v; });
}

std::vector<std::int16_t> resample_stereo_i16(std::span<const std::int16_t> samples, std::uint32_t from,
                                              std::uint32_t to) {
    const std::uint64_t frames_in = samples.size() / 2;
    if (to == 0) return {};
    // Rounded down: 441 frames at 44100 become 441 * 48000 / 44100 = 480 frames at 48000.
    const std::uint64_t frames_out = frames_in * to / std::max<std::uint32_t>(from, 1);
    const std::uint64_t last = frames_in == 0 ? 0 : frames_in - 1;
    std::vector<std::int16_t> out(frames_out * 2);
    for (std::uint64_t i = 0; i < frames_out; ++i) {
        // Output frame i sits at input position i*from/to and blends the two neighbouring frames
        // linearly; both indices are clamped to the last frame, so the end repeats it.
        const double pos = static_cast<double>(i) * from / to;
        const std::uint64_t idx = std::min(static_cast<std::uint64_t>(pos), last);
        const std::uint64_t next = std::min(idx + 1, last);
        const double frac = pos - static_cast<double>(idx);
        for (int c = 0; c < 2; ++c) {
            const double a = samples[idx * 2 + c];
            const double b = samples[next * 2 + c];
            out[i * 2 + c] = static_cast<std::int16_t>(std::trunc(std::clamp(a + (b - a) * frac, -32768.0, 32767.0)));
        }
    }
    return out;
}

void store_clip_audio_block(const ClipSpeakerContext& ctx, std::vector<std::int16_t> block) {
    if (block.empty()) return;
    const std::int64_t now = engine_now_micros(ctx.started);
    const std::int64_t duration =
        ctx.target_rate == 0 ? 0 : static_cast<std::int64_t>(block.size() / 2) * 1'000'000 / ctx.target_rate;
    auto ring = ctx.ring->lock();
    // A poisoned ring lock drops the block.
    if (!ring) return;
    (*ring)->audio.push_back({std::move(block), now - duration});
    // Blocks older than the replay window plus a 2 s margin leave from the front, and trimming
    // stops at the first newer block.
    while (!(*ring)->audio.empty() && (*ring)->audio.front().micros < now - ctx.window_micros - 2'000'000)
        (*ring)->audio.pop_front();
}

}  // namespace zarvel::clip_engine
