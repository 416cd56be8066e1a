/*
 * Runs one video encode thread per transport. Frames come from a NativeVideoSource made by the
 * installed starter, are encoded to H.264 with Media Foundation and go both to the video track and
 * to the preview store. VideoRun holds the worker's state: loop waits on the source in 100 ms
 * steps and frame handles each fresh frame. idle_resend sends the last frame again as a keyframe
 * after a second of silence or on request. The closed flag, set by other threads, ends the loop,
 * and the worker sets it itself on exit.
 */
#include "desktop/src/native_webrtc/video_worker.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/thread.hpp"
#include "desktop/src/native_webrtc/commands.hpp"
#include "desktop/src/native_webrtc/preview.hpp"

namespace zarvel::native_webrtc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Null means no starter, and the worker then runs without a source.
std::atomic<NativeVideoSourceStarter> g_starter{nullptr};

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count(), 0));
}

// Returns 0 when then lies after now, as with a capture stamp ahead of the local clock.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
}

// Concatenates the encoder's access units into one sample buffer.
std::vector<std::uint8_t> join_units(const std::vector<mf_h264::AccessUnit>& units) {
    std::vector<std::uint8_t> out;
    for (const auto& u : units) out.insert(out.end(), u.begin(), u.end());
    return out;
}

struct VideoRun {
    TransportPtr t;
    std::unique_ptr<NativeVideoSource> source;
    mf_h264::EncoderDevice device = mf_h264::default_encoder_device();
    std::optional<mf_h264::H264Encoder> encoder;
    // The bitrate last handed to the encoder, starting at the transport's configured bitrate.
    std::uint32_t applied;
    Clock::time_point last_rate_change = Clock::now();
    std::optional<Clock::time_point> last_keyframe;
    Clock::time_point last_send = Clock::now();
    std::optional<NativeVideoFrame> last_frame;
    std::optional<std::uint64_t> previous_captured_at;
    std::uint64_t frames_written = 0;
    // Nominal frame duration: at 30 fps, round(1e9 / 30) = 33333333 ns. A frame rate of 0 is
    // treated as 1.
    std::chrono::nanoseconds interval;
    std::uint64_t interval_ms;

    explicit VideoRun(TransportPtr transport)
        : t(std::move(transport)),
          applied(t->bitrate),
          interval(std::chrono::nanoseconds(static_cast<std::int64_t>(std::round(1e9 / std::max<int>(t->frame_rate, 1))))),
          interval_ms(native_frame_interval_ms(t->frame_rate)) {}

    bool preview_polled() { return preview_polled_recently(t->preview); }

    // Opens the encoder for the frame's source size, scaled within the transport limits. Each open
    // also clears the preview queue and publishes the new output size.
    bool open_encoder(const NativeVideoFrame& f) {
        const auto [w, h] = fit_native_video_size(f.image.width, f.image.height, t->max_width, t->max_height);
        // The encoder starts at applied, so a reopen after a refused rate change uses the newer
        // bitrate.
        mf_h264::H264EncoderConfig config{f.image.width, f.image.height, w, h, applied, t->frame_rate, false};
        // Always on the device (a machine without a render node encodes in software, still scaled to
        // the transport's size limits).
        auto opened = mf_h264::open_h264_encoder(config, &device);
        if (!opened) {
            record_native_transport_error(*t, "Media Foundation H.264 unavailable: " + opened.error());
            return false;
        }
        encoder.emplace(std::move(*opened));
        if (auto chunks = t->preview.chunks.lock()) (*chunks)->clear();
        if (auto size = t->preview.frame_size.lock()) **size = FrameSize{encoder->output_width(), encoder->output_height()};
        return true;
    }

    void apply_bitrate() {
        const std::uint32_t target = t->current_bitrate.load();
        // Rate changes are spaced at least 500 ms apart. A decrease takes effect in full, while an
        // increase moves in steps from next_native_bitrate.
        if (target == applied || Clock::now() - last_rate_change < 500ms) return;
        const std::uint32_t next = next_native_bitrate(applied, target);
        if (next == applied) return;
        // If the encoder refuses the new mean bitrate, it is dropped and reopened at that bitrate
        // on the next frame.
        if (encoder && encoder->bitrate() != next &&
            !mf_h264::set_codec_property(*encoder, mf_h264::CodecProperty::mean_bit_rate, next, "AVEncCommonMeanBitRate"))
            encoder.reset();
        last_rate_change = Clock::now();
        applied = next;
    }

    // One fresh frame. Returns false when the worker must end.
    bool frame(NativeVideoFrame f) {
        const std::uint64_t now = unix_time_millis();
        // Frames older than 90 ms on arrival are dropped without encoding and without a message.
        if (age_ms(now, f.captured_at_ms) > 90) {
            record_native_video_drop(*t, std::nullopt);
            return true;
        }
        const auto started = Clock::now();
        const std::uint64_t copy_ms = f.copy_ms;
        const bool blank = f.blank;
        bool requested = t->keyframe_requested.exchange(false);
        // A preview keyframe request is consumed only while the preview is being polled.
        if (!requested && preview_polled()) requested = t->preview.keyframe_requested.exchange(false);
        const std::uint64_t period = 3ull * std::max<std::uint8_t>(t->frame_rate, 1);
        // A keyframe is forced every 3 × frame_rate sequence numbers, so every 90th frame at 30
        // fps.
        const bool periodic = f.sequence % period == 0;
        bool force = periodic;
        // Keyframe requests are honoured at most once per 500 ms. A request inside that window is
        // put back so a later frame takes it.
        if (requested) {
            if (!last_keyframe || Clock::now() - *last_keyframe >= 500ms)
                force = true;
            else
                t->keyframe_requested.store(true);  // honoured by a later frame
        }
        if (force) last_keyframe = Clock::now();
        apply_bitrate();
        // An unavailable encoder ends the worker; open_encoder has already recorded the error.
        if (!encoder && !open_encoder(f)) return false;
        auto encoded = mf_h264::encode_h264_frame(*encoder, f.image, force);
        const std::uint64_t encode_ms = elapsed_ms(started);
        // A transport closed during the encode ends the worker before anything is written.
        if (t->closed.load()) return false;
        if (!encoded) {
            record_native_video_drop(*t, encoded.error());
            // The pause keeps a failing encoder from retrying at full speed.
            std::this_thread::sleep_for(40ms);
        } else {
            const auto unit = join_units(*encoded);
            if (unit.empty()) {
                record_native_video_drop(*t, "Encoder produced an empty H.264 frame");
            } else {
                push_native_preview_chunk(t->preview, unit);
                std::chrono::nanoseconds duration = interval;
                // The sample duration follows the capture stamps when they advance, capped at 2000
                // ms: stamps 1000 then 1040 give 40 ms. Otherwise the nominal interval is used.
                if (previous_captured_at && *previous_captured_at < f.captured_at_ms)
                    duration = std::chrono::milliseconds(std::min<std::uint64_t>(f.captured_at_ms - *previous_captured_at, 2000));
                auto w = t->video_track->write_sample(unit, duration);
                previous_captured_at = f.captured_at_ms;
                if (w) {
                    if (auto s = t->stats.lock()) {
                        (*s)->encoded_frames = saturating_add((*s)->encoded_frames, 1);
                        (*s)->last_capture_ms = copy_ms;
                        (*s)->last_encode_ms = encode_ms;
                        (*s)->last_frame_at_ms = unix_time_millis();
                        (*s)->last_error.reset();
                        if (blank) (*s)->blank_frames = saturating_add((*s)->blank_frames, 1);
                    }
                    ++frames_written;
                    last_send = Clock::now();
                    // Only frames that were written are kept for idle resends.
                    last_frame = std::move(f);
                } else {
                    record_native_transport_error(*t, "Unable to write native RTP frame: " + w.error());
                }
            }
        }
        // Copy plus encode time beyond one frame interval counts as a missed deadline; at 30 fps,
        // 20 + 20 ms exceeds 33 ms.
        if (saturating_add(copy_ms, encode_ms) > interval_ms)
            if (auto s = t->stats.lock()) (*s)->missed_deadlines = saturating_add((*s)->missed_deadlines, 1);
        // Until a first frame has been written, each pass pauses for a millisecond.
        if (frames_written == 0) std::this_thread::sleep_for(1ms);
        return true;
    }

    // Re-encodes the last written frame as a keyframe in three cases: on a transport request, on a
    // preview request while the preview is polled, or after one second without a send.
    void idle_resend() {
        if (t->closed.load() || !last_frame || !encoder) return;
        bool resend;
        if (t->keyframe_requested.load()) {
            resend = true;
        } else if (preview_polled()) {
            resend = t->preview.keyframe_requested.exchange(false) || Clock::now() - last_send >= 1s;
        } else {
            resend = Clock::now() - last_send >= 1s;
        }
        if (!resend) return;
        // The transport request is cleared here because this resend answers it.
        t->keyframe_requested.store(false);
        // last_send moves even if the encode below fails, so a failing resend is tried at most
        // once a second.
        last_send = Clock::now();
        auto encoded = mf_h264::encode_h264_frame(*encoder, last_frame->image, true);
        if (!encoded) return;
        const auto unit = join_units(*encoded);
        if (unit.empty() || !t->video_track) return;
        push_native_preview_chunk(t->preview, unit);
        (void)t->video_track->write_sample(unit, interval);
    }

    void loop() {
        while (!t->closed.load()) {
            if (!source) {
                std::this_thread::sleep_for(100ms);
                idle_resend();
                continue;
            }
            // take waits up to 100 ms and returns early once closed is set.
            auto take = source->take(t->closed, 100ms);
            if (!take) {
                record_native_transport_error(*t, "Unable to read native video frame slot: " + take.error());
                return;  // a poisoned slot stays poisoned: the idle step would leave as well
            }
            if (take->frame) {
                if (!frame(std::move(*take->frame))) return;
                continue;
            }
            // A source reported as closed ends the worker.
            if (take->closed) return;
            idle_resend();
        }
    }
};

}  // namespace

void set_native_video_source_starter(NativeVideoSourceStarter starter) {
    g_starter.store(starter);
}

std::pair<std::uint32_t, std::uint32_t> fit_native_video_size(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t max_width, std::uint32_t max_height) {
    // A zero side leaves the size unchanged.
    if (width == 0 || height == 0) return {width, height};
    const double mw = std::max<std::uint32_t>(max_width, 2), mh = std::max<std::uint32_t>(max_height, 2);
    double a = mw / width;
    const double b = mh / height;
    if (std::isnan(a)) a = b;
    // The scale is capped at 1, so frames are never enlarged. For example, 2560×1440 within
    // 1280×720 gives scale 0.5 and 1280×720.
    const double scale = std::min({a, b, 1.0});
    auto side = [scale](std::uint32_t v) {
        const double r = std::clamp(std::round(v * scale), 0.0, 4294967295.0);
        const auto n = static_cast<std::uint32_t>(r);
        // Each side is made even by clearing the low bit, so 721 becomes 720, and no side falls
        // below 2.
        return n < 3 ? 2u : n & ~1u;
    };
    return {side(width), side(height)};
}

// Lowering is immediate; raising moves by max(64000, applied / 8). So 3000000 toward 5000000 gives
// 3375000, and 200000 toward 1000000 gives 264000.
std::uint32_t next_native_bitrate(std::uint32_t applied, std::uint32_t target) {
    if (target <= applied) return target;
    const std::uint64_t step = std::max<std::uint64_t>(64000, applied / 8);
    const std::uint64_t up = std::min<std::uint64_t>(std::uint64_t{applied} + step, 4294967295u);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(target, up));
}

std::uint64_t native_frame_interval_ms(std::uint8_t frame_rate) {
    // Whole milliseconds per frame, at least 1: 30 fps gives 33, and 0 fps is treated as 1 and
    // gives 1000.
    return std::max<std::uint64_t>(1000 / std::max<std::uint8_t>(frame_rate, 1), 1);
}

void native_video_worker(TransportPtr t) {
    VideoRun run(t);
    if (auto starter = g_starter.load()) run.source = starter(t);
    // Any exception from the loop is recorded instead of leaving the thread.
    try {
        run.loop();
    } catch (...) {
        record_native_transport_error(*t, "Native video encode worker panicked");
    }
    // The encoder and last frame are released before closed is set and the source is finished.
    run.last_frame.reset();
    run.encoder.reset();
    // Setting closed here marks the transport as ended even when the worker left on its own.
    t->closed.store(true);
    if (run.source) run.source->finish();
}

void start_native_video_worker(TransportPtr t) {
    // Only transports with a source, a kind and a video track get a worker.
    if (!t->source_id || !t->kind || !t->video_track) return;
    // A failure to create the thread is swallowed, leaving the transport without a worker.
    try {
        const std::string name = "zarvel-rtc-video-" + t->transport_id;
        // The thread is detached; it owns its TransportPtr and ends when the transport closes.
        std::thread([t = std::move(t), name]() mutable {
            set_current_thread_name(name);
            native_video_worker(std::move(t));
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace zarvel::native_webrtc
