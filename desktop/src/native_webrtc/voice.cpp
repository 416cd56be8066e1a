/*
 * Turns microphone blocks into Opus packets, one 20 ms frame at a time. take_native_block
 * resamples each block into the pending buffer. Once pending holds at least 960 samples,
 * process_native_voice_frame suppresses noise, measures level and transients, asks
 * native_voice_gate for a target, ramps the gain toward it, then encodes and writes the packet.
 * All memory between frames lives in one NativeVoiceState, which must be fed in order. The
 * commands at the end only store atomics that each frame reads afresh.
 */
#include "desktop/src/native_webrtc/voice.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zarvel::native_webrtc {

// step is input samples per output sample: 44100 Hz gives 0.91875, and 48000 Hz gives exactly 1.0,
// which take_native_block passes through untouched. A zero rate is raised to 1 so that the step is
// never zero and the resampling loop always advances.
NativeVoiceState::NativeVoiceState(std::uint32_t input_rate, SuppressorFactory factory)
    : step(static_cast<double>(std::max<std::uint32_t>(input_rate, 1)) / 48000.0),
      make_suppressor(std::move(factory)),
      suppressor(make_suppressor ? make_suppressor() : nullptr) {
    pending.reserve(3840);
}

// position counts input samples of this block, and output interpolates between x[i-1] and x[i],
// with last_input standing in before the block. At 44100 Hz a 441-sample block yields about 480
// samples (positions 0, 0.91875, … below 441), and the fractional remainder carries into the next
// block.
void resample_native_block(NativeVoiceState& s, std::span<const float> x) {
    const std::size_t n = x.size();
    const double dn = static_cast<double>(n);
    while (s.position < dn) {
        const auto i = static_cast<std::size_t>(std::floor(s.position));
        const float a = i >= 1 ? x[i - 1] : s.last_input;
        const float b = i < n ? x[i] : a;
        const auto fraction = static_cast<float>(s.position - static_cast<double>(i));
        s.pending.push_back(std::clamp(a + (b - a) * fraction, -1.0f, 1.0f));
        s.position += s.step;
    }
    s.position -= dn;
}

void take_native_block(NativeVoiceState& s, std::span<const float> block) {
    // An empty block returns here, before block.back() is read.
    if (block.empty()) return;
    if (s.step == 1.0)
        s.pending.insert(s.pending.end(), block.begin(), block.end());
    else
        resample_native_block(s, block);
    s.last_input = block.back();
}

float native_voice_gate(NativeVoiceState& s, float level, bool transient, std::optional<float> p,
                        bool noise_suppression, bool auto_sensitivity, std::int32_t sensitivity_x10) {
    // Opening sets a hold of 10, and each closed frame counts it down, staying open while it is
    // above zero. So 9 more frames (180 ms) follow the last opening frame before the target drops
    // to 0.
    auto open_or_hold = [&s](bool opening) {
        if (opening) {
            s.hold = 10;
            return 1.0f;
        }
        if (s.hold > 0) {
            --s.hold;
            return s.hold > 0 ? 1.0f : 0.0f;
        }
        return 0.0f;
    };
    // The floor falls fast (0.2) and rises slowly (0.04), and nearly freezes (0.002) during likely
    // speech. The opening level is 2.5 times the floor within 0.003..0.08, so the initial 0.0015
    // gives 0.00375. Two speech frames in a row from a count of 0 open the gate; without a
    // probability no frame counts as speech.
    if (auto_sensitivity) {
        float k = s.noise_floor > level ? 0.2f : 0.04f;
        // With suppression off the probability comes from the suppressor run on a copy, so it still
        // counts here.
        if (p && *p >= 0.5f) k = 0.002f;
        s.noise_floor = std::clamp(s.noise_floor + (level - s.noise_floor) * k, 0.0001f, 0.2f);
        const float opening = std::clamp(2.5f * s.noise_floor, 0.003f, 0.08f);
        const bool speech = p && *p >= 0.45f && level >= opening && !transient;
        s.speech_count = speech ? std::min(s.speech_count + 1, 2) : std::max(s.speech_count - 1, 0);
        return open_or_hold(s.speech_count == 2);
    }
    (void)noise_suppression;
    // Tenths of a decibel become an amplitude: -400 is -40 dB, a threshold of 0.01. The speech
    // count is cleared so that the automatic gate restarts from zero.
    const float db = std::clamp(static_cast<float>(sensitivity_x10) / 10.0f, -100.0f, 0.0f);
    const float threshold = std::pow(10.0f, db / 20.0f);
    s.speech_count = 0;
    return open_or_hold(level >= threshold && !transient);
}

VoiceFrameOutcome process_native_voice_frame(NativeVoiceState& s, VoiceEncoder& encoder, SampleTrack& track,
                                             NativeRtcTransport& t) {
    const auto started = std::chrono::steady_clock::now();
    VoiceFrameOutcome out;
    const bool muted = t.muted.load();
    const float g = static_cast<float>(t.gain_milli.load()) / 1000.0f;

    // Requires at least 960 pending samples; the frame comes off the front.
    std::copy_n(s.pending.begin(), kVoiceFrame, s.frame.begin());
    s.pending.erase(s.pending.begin(), s.pending.begin() + kVoiceFrame);

    const bool noise_suppression = t.noise_suppression.load();
    const bool auto_sensitivity = t.auto_sensitivity.load();
    // The suppressor runs for its output when suppression is on, and on a copy for its voice
    // probability when only the automatic gate needs one.
    const bool run_suppressor = s.suppressor && (noise_suppression || auto_sensitivity);
    if (run_suppressor) {
        // A suppressor that sat idle for the previous frame is replaced from the factory.
        // previous_suppressor_ran starts true, so the first frame uses the constructor's
        // suppressor.
        if (!s.previous_suppressor_ran && s.make_suppressor) s.suppressor = s.make_suppressor();
        float probability = 0.0f;
        for (std::size_t half = 0; half < 2; ++half) {
            const std::size_t base = half * kSuppressorFrame;
            // The suppressor works on the 16-bit scale, hence the 32767 factor both ways. With
            // suppression off, the raw samples are kept and only the probability, averaged over
            // both halves, is used.
            for (std::size_t k = 0; k < kSuppressorFrame; ++k) s.suppressor_in[k] = s.frame[base + k] * 32767.0f;
            probability += s.suppressor->process(s.suppressor_in, s.suppressor_out);
            for (std::size_t k = 0; k < kSuppressorFrame; ++k)
                s.processed[base + k] =
                    noise_suppression ? std::clamp(s.suppressor_out[k] / 32767.0f, -1.0f, 1.0f) : s.frame[base + k];
        }
        out.probability = probability / 2.0f;
    } else {
        s.processed = s.frame;
    }
    s.previous_suppressor_ran = run_suppressor;

    float target = 0.0f;
    bool transient = false;
    float level = 0.0f;
    // Muting clears the hold and the speech count so that unmuting starts closed; previous_level
    // is left as it was.
    if (muted) {
        s.hold = 0;
        s.speech_count = 0;
    } else {
        double squares = 0.0;
        float peak = 0.0f;
        for (float v : s.processed) {
            const float c = std::clamp(v, -1.0f, 1.0f);
            squares += static_cast<double>(c) * c;
            if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
        }
        const float rms = static_cast<float>(std::sqrt(squares / static_cast<double>(kVoiceFrame)));
        level = std::min(rms, 1.0f) * g;
        const float peak_gain = std::min(peak, 1.0f) * g;
        // A transient needs a peak of at least 0.075, at least 3.8 times the level, and a level at
        // least 2.4 times the previous one. For example, previous 0.01, level 0.03 and peak 0.12
        // give 4 and 3, so the frame is attenuated to 0.16 and cannot open the gate.
        transient = peak_gain >= 0.075f && peak_gain / std::max(level, 0.000001f) >= 3.8f &&
                    level / std::max(s.previous_level, 0.001f) >= 2.4f;
        target = native_voice_gate(s, level, transient, out.probability, noise_suppression, auto_sensitivity,
                                   t.sensitivity_decibels_x10.load());
        s.previous_level = level;
    }

    // The gain ramp. Muting reaches silence within this frame rather than fading for a second.
    const float G = s.gate_gain;
    float next;
    if (muted) {
        next = 0.0f;
    } else {
        // Opening moves 80 % of the way per frame (0, 0.8, 0.96) and closing 18 % (1, 0.82,
        // 0.6724). A gain below 0.0001 snaps to exact silence.
        const float rate = target > G ? 0.8f : 0.18f;
        next = G + (target - G) * rate;
        if (next < 0.0001f) next = 0.0f;
    }
    const float step = (next - G) / static_cast<float>(kVoiceFrame);
    const float transient_factor = transient ? 0.16f : 1.0f;
    // Sample k uses G + step·(k+1), so the gain ramps linearly and the last sample reaches next
    // exactly.
    for (std::size_t k = 0; k < kVoiceFrame; ++k) {
        const float v = std::clamp(
            s.processed[k] * g * (G + step * static_cast<float>(k + 1)) * transient_factor, -1.0f, 1.0f);
        s.pcm[k] = static_cast<std::int16_t>(std::clamp(v * 32767.0f, -32768.0f, 32767.0f));
    }
    s.gate_gain = next;
    out.level = level;
    out.target = target;
    out.transient = transient;

    auto packet = encoder.encode(s.pcm, s.packet);
    if (!packet) {
        record_native_audio_error(t, "Unable to encode Opus: " + packet.error());
        out.encode_failed = true;
        return out;
    }
    // An empty packet is recorded but not flagged as encode_failed, so no pause follows it.
    if (*packet == 0) {
        record_native_audio_error(t, "Opus encoder produced an empty packet");
        return out;
    }
    out.packet_bytes = *packet;
    if (auto w = track.write_sample(std::span<const std::uint8_t>(s.packet.data(), *packet), std::chrono::milliseconds(20));
        !w) {
        record_native_transport_error(t, "Unable to write native Opus RTP frame: " + w.error());
        return out;
    }
    out.written = true;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Statistics change only for written frames, and a success clears the last error.
    if (auto stats = t.stats.lock()) {
        (*stats)->audio_encoded_frames = saturating_add((*stats)->audio_encoded_frames, 1);
        (*stats)->last_audio_encode_ms = static_cast<std::uint64_t>(std::max<long long>(elapsed, 0));
        (*stats)->last_audio_frame_at_ms = unix_time_millis();
        (*stats)->last_audio_level = level;
        (*stats)->last_error.reset();
    }
    return out;
}

namespace {

// NaN becomes 0; otherwise the value is clamped, scaled and rounded half away from zero, so gain
// 1.2345 gives 1235 and -35.25 dB gives -353.
template <class Out>
Out rounded(float value, float lo, float hi, float scale) {
    if (std::isnan(value)) return 0;
    return static_cast<Out>(std::round(static_cast<double>(std::clamp(value, lo, hi)) * scale));
}

}  // namespace

std::uint32_t gain_milli_from(float gain) {
    return rounded<std::uint32_t>(gain, 0.0f, 4.0f, 1000.0f);
}

std::int32_t sensitivity_x10_from(float decibels) {
    return rounded<std::int32_t>(decibels, -100.0f, 0.0f, 10.0f);
}

Status native_rtc_set_audio_muted(const std::string& transport_id, bool muted) {
    auto t = lookup_native_transport(transport_id);
    if (!t) return fail(t.error());
    (*t)->muted.store(muted);
    return {};
}

// Only the fields given are stored, each in its own atomic, so a running frame may see some of
// them before the others.
Status native_rtc_set_audio_tuning(const std::string& transport_id, std::optional<float> gain,
                                   std::optional<float> sensitivity_db, std::optional<bool> auto_sensitivity,
                                   std::optional<bool> noise_suppression) {
    auto t = lookup_native_transport(transport_id);
    if (!t) return fail(t.error());
    if (gain) (*t)->gain_milli.store(gain_milli_from(*gain));
    if (sensitivity_db) (*t)->sensitivity_decibels_x10.store(sensitivity_x10_from(*sensitivity_db));
    if (auto_sensitivity) (*t)->auto_sensitivity.store(*auto_sensitivity);
    if (noise_suppression) (*t)->noise_suppression.store(*noise_suppression);
    return {};
}

}  // namespace zarvel::native_webrtc
