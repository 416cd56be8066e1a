// The replay engine: the video and capture threads, the ring's storing and trimming, start and stop.
#include "desktop/src/clip_engine/clip_engine.hpp"

#include <cmath>
#include <future>
#include <system_error>

#include "common/thread.hpp"
#include "desktop/src/clip_engine/engine_media.hpp"
#include "desktop/src/mf_h264/annex_b.hpp"
#include "desktop/src/win_capture/frame_slots.hpp"

namespace zarvel::clip_engine {

namespace {

// Engine times are microseconds since the engine's `started` point.
constexpr std::int64_t kSecond = 1'000'000;

// Rounds to the nearest whole number, maps NaN and anything at or below 0 to 0, and saturates at
// the 32-bit maximum. For example, 0.4 gives 0 and 2.5 gives 3.
std::uint32_t round_clamped(double v) {
    const double r = std::round(v);  // halves away from zero
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

// Gives an even size of at least 2: 0, 1, 2 and 3 all give 2, and 1279 gives 1278.
std::uint32_t even_at_least_two(std::uint32_t v) { return v < 3 ? 2 : v & ~1u; }

// The ring must not be empty. A sample without data counts as 0 bytes, and the byte total stops at
// 0 instead of wrapping.
void drop_front(ClipRing& ring) {
    const std::uint64_t len = ring.video.front().data ? ring.video.front().data->size() : 0;
    ring.video_bytes = ring.video_bytes > len ? ring.video_bytes - len : 0;
    ring.video.pop_front();
}

// Two samples make one frame, so 960 samples at 48000 Hz last 480 frames, that is 10000 µs. A rate
// of 0 makes a block zero-length.
std::int64_t block_end(const ClipAudioBlock& b, std::uint32_t rate) {
    if (rate == 0) return b.micros;
    return b.micros + static_cast<std::int64_t>(b.samples.size() / 2) * kSecond / rate;
}

}  // namespace

// Whole seconds times 1,000,000 plus the leftover nanoseconds divided by 1000, truncated.
std::int64_t engine_now_micros(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    return secs.count() * kSecond + nanos.count() / 1000;
}

PictureSize clip_picture_size(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h) {
    if (w == 0 || h == 0) return {w, h};
    const double s = std::min({static_cast<double>(box_w) / w, static_cast<double>(box_h) / h, 1.0});
    return {even_at_least_two(round_clamped(w * s)), even_at_least_two(round_clamped(h * s))};
}

// Asks for a key frame only when the last IDR is at least 1 s old and the last request at least
// 0.5 s old. With both at 0: t = 1.2 s asks; t = 1.5 s does not (0.3 s since asking); t = 1.7 s
// asks again unless an IDR has come meanwhile.
bool KeyFrameRequests::decide(std::int64_t t) {
    if (t - last_idr >= kSecond && t - last_request >= kSecond / 2) {
        last_request = t;
        return true;
    }
    return false;
}

// Drops access unit delimiters (type 9) and keeps the last SPS (7) and PPS (8) seen apart from the
// data. An IDR slice (5) marks the sample as a key frame. Each remaining NAL unit gets a 4-byte
// big-endian length, so a NAL of 0x1234 bytes is prefixed 00 00 12 34.
SplitSample split_access_unit(std::span<const std::uint8_t> annex_b) {
    SplitSample out;
    auto data = std::make_shared<std::vector<std::uint8_t>>();
    data->reserve(annex_b.size() + 16);
    for (const auto nal : mf_h264::annex_b_nal_units(annex_b)) {
        switch (mf_h264::nal_type(nal)) {
            case 9: continue;
            case 7: out.sps.emplace(nal.begin(), nal.end()); continue;
            case 8: out.pps.emplace(nal.begin(), nal.end()); continue;
            case 5: out.keyframe = true; break;
            default: break;
        }
        const auto len = static_cast<std::uint32_t>(nal.size());
        data->insert(data->end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                   static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
        data->insert(data->end(), nal.begin(), nal.end());
    }
    out.data = std::move(data);
    return out;
}

// Bytes for 2 × seconds + 4 seconds at the bitrate. For example, 30 s at 8,000,000 bit/s gives 64
// × 1,000,000 = 64,000,000 bytes.
std::uint64_t clip_byte_budget(std::uint32_t seconds, std::uint32_t bitrate) {
    return (2 * std::uint64_t{seconds} + 4) * (bitrate / 8);
}

void store_video_sample(ClipRing& ring, const SplitSample& sample, std::int64_t micros, std::int64_t now,
                        std::int64_t window, std::uint64_t budget) {
    if (sample.sps) ring.sps = *sample.sps;
    if (sample.pps) ring.pps = *sample.pps;
    // The ring always starts on a key frame; frames that are not key frames are dropped until the
    // first one arrives.
    if (ring.video.empty() && !sample.keyframe) return;
    ring.video.push_back({sample.data, micros, sample.keyframe});
    ring.video_bytes += sample.data->size();

    // Window: start at the newest key frame at or before now - window.
    std::optional<std::size_t> newest;
    // Keeps the newest key frame at or before the window start, so the kept video starts decodable
    // and still covers the whole window.
    for (std::size_t i = 0; i < ring.video.size(); ++i)
        if (ring.video[i].keyframe && ring.video[i].micros <= now - window) newest = i;
    if (newest)
        for (std::size_t i = 0; i < *newest; ++i) drop_front(ring);

    // Budget: whole groups of pictures leave from the front; the last group stays.
    while (ring.video_bytes > budget && ring.video.size() >= 2) {
        std::size_t next = 1;
        while (next < ring.video.size() && !ring.video[next].keyframe) ++next;
        if (next == ring.video.size()) break;
        for (std::size_t i = 0; i < next; ++i) drop_front(ring);
    }

    // Audio is kept from half a second before the earlier of the window start and the first kept
    // video sample, so sound covers the start of the video.
    const std::int64_t cut = ring.video.empty() ? now - window : std::min(now - window, ring.video.front().micros);
    while (!ring.audio.empty() && block_end(ring.audio.front(), ring.sample_rate) < cut - kSecond / 2)
        ring.audio.pop_front();
}

// ---- The engine record

ClipEngine& ClipEngine::operator=(ClipEngine&& other) noexcept {
    if (this != &other) {
        // Signals the old engine's threads and detaches them before taking the other engine's
        // parts.
        release();
        settings = std::move(other.settings);
        threads = std::move(other.threads);
        started = other.started;
        stop = std::move(other.stop);
        ring = std::move(other.ring);
        recording = std::move(other.recording);
    }
    return *this;
}

ClipEngine::~ClipEngine() { release(); }

// Detaches rather than joins; joining is stop_clip_engine's work. The threads hold their own
// shared copies of stop and ring.
void ClipEngine::release() noexcept {
    if (stop) stop->store(true);
    for (auto& t : threads)
        if (t.joinable()) t.detach();
    threads.clear();
}

std::optional<std::string> clip_engine_failure(const ClipEngine& engine) {
    if (!engine.ring) return std::nullopt;
    // A poisoned ring lock reads as no failure.
    auto ring = engine.ring->lock();
    if (!ring) return std::nullopt;
    return (*ring)->failure;
}

// The first key frame is the oldest kept start, because the ring begins on one. The answer is its
// age in milliseconds, and 0 when it lies in the future or the ring is empty.
std::uint64_t clip_engine_buffered_ms(const ClipEngine& engine) {
    if (!engine.ring) return 0;
    const std::int64_t now = engine_now_micros(engine.started);
    auto ring = engine.ring->lock();
    if (!ring) return 0;
    for (const auto& s : (*ring)->video) {
        if (!s.keyframe) continue;
        const std::int64_t d = now - s.micros;
        return d > 0 ? static_cast<std::uint64_t>(d) / 1000 : 0;
    }
    return 0;
}

ClipPicture clip_picture_of(const win_capture::FrameTexture& texture) {
    if (!texture) return {};
    // Keeps the texture in the picture, so the BGRA pointer stays valid as long as the picture
    // does.
    return ClipPicture{texture, mf_h264::BgraImage{texture->bgra.data(), texture->width, texture->height,
                                                   texture->stride}};
}

// ---- The threads

namespace {

namespace wc = win_capture;

// Moved by value into the video thread, which shares stop and ring with the engine.
struct VideoThreadArgs {
    ClipEngineSettings settings;
    std::chrono::steady_clock::time_point started;
    StopFlag stop;
    SharedRing ring;
    EngineMedia media;
};

// The capture thread: its session's result, "Screen capture ended" when it ended unasked.
Status capture_thread_body(const EngineMedia& media, const CaptureDeviceRef& device, const ClipEngineSettings& s,
                           std::chrono::steady_clock::time_point started, const StopFlag& stop,
                           const std::shared_ptr<wc::LatestFrameSlot>& slot) {
    // On every path, normal or throwing, stop is set and the slot is woken, so the video thread's
    // wait ends promptly.
    Status result;
    try {
        result = media.run_capture(
            device, s.source_id, s.fps, [stop] { return stop->load(); },
            [slot, started](wc::CapturedFrame f) { wc::store_latest_clip_frame(*slot, started, std::move(f)); });
        if (result && !stop->load()) result = fail("Screen capture ended");
    } catch (...) {
        stop->store(true);
        wc::wake_latest_frame_slot(*slot);
        throw;
    }
    stop->store(true);
    wc::wake_latest_frame_slot(*slot);
    return result;
}

Status clip_video_thread(VideoThreadArgs& a) {
    const ClipEngineSettings& s = a.settings;
    auto device = a.media.create_device();
    if (!device) return fail(device.error());

    auto slot = std::make_shared<wc::LatestFrameSlot>();
    // A packaged task carries the capture thread's Status, or its exception, to capture_result.
    std::packaged_task<Status()> capture_task([media = a.media, dev = *device, s, started = a.started, stop = a.stop,
                                               slot] { return capture_thread_body(media, dev, s, started, stop, slot); });
    std::future<Status> capture_result = capture_task.get_future();
    std::thread capture;
    try {
        capture = std::thread([task = std::move(capture_task)]() mutable {
            set_current_thread_name("zarvel-clip-capture");
            task();
        });
    } catch (const std::system_error& e) {
        return fail(std::string("Unable to start screen capture: ") + e.what());
    }

    const std::int64_t window = std::int64_t{s.seconds} * kSecond;
    const std::uint64_t budget = clip_byte_budget(s.seconds, s.bitrate);
    std::unique_ptr<ClipEncoder> encoder;
    // Input times in submit order. Each encoder output takes the oldest, so delayed output keeps
    // the time of the frame it came from.
    std::deque<std::int64_t> pending;
    KeyFrameRequests keys;
    std::optional<std::string> own_error;

    while (!a.stop->load()) {
        auto taken = wc::take_latest_clip_frame(*slot, *a.stop, std::chrono::milliseconds(250));
        // A poisoned slot cannot be taken from again, so this thread ends here instead of
        // spinning.
        if (!taken && slot->entry.poisoned()) {
            // The capture thread is let go; recording the failure sets `stop`, which ends it.
            capture.detach();
            return fail("Clip capture lock failed");
        }
        if (!taken) continue;
        const ClipPicture picture = clip_picture_of(taken->texture);
        // Opened on the first frame, because the encoder's input size is the captured picture's
        // size.
        if (!encoder) {
            const auto size = clip_picture_size(picture.image.width, picture.image.height, s.width, s.height);
            auto opened = a.media.open_encoder(*device, mf_h264::H264EncoderConfig{picture.image.width,
                                                                                  picture.image.height,
                                                                                  size.width, size.height, s.bitrate,
                                                                                  s.fps, true});
            if (!opened) {
                own_error = "The video encoder couldn't start: " + opened.error();
                break;
            }
            encoder = std::move(*opened);
            // Publishes the encoder's output size in the ring.
            if (auto ring = a.ring->lock()) {
                (*ring)->width = encoder->output_width();
                (*ring)->height = encoder->output_height();
            }
        }
        const auto t = static_cast<std::int64_t>(taken->timestamp_us);
        const bool request = keys.decide(t);
        pending.push_back(t);
        auto out = encoder->encode(picture, request);
        if (!out) {
            own_error = "The video encoder stopped: " + out.error();
            break;
        }
        // Every non-empty output unit takes the oldest pending time, or the current frame's time
        // when none is left.
        for (const auto& unit : *out) {
            if (unit.empty()) continue;
            std::int64_t time = t;
            if (!pending.empty()) {
                time = pending.front();
                pending.pop_front();
            }
            const SplitSample sample = split_access_unit(unit);
            // last_idr uses the output time, the same clock that keys.decide compares against.
            if (sample.keyframe) keys.last_idr = time;
            const std::int64_t now = engine_now_micros(a.started);
            if (auto ring = a.ring->lock()) store_video_sample(**ring, sample, time, now, window, budget);
        }
        while (pending.size() > 8) pending.pop_front();
    }

    // Setting stop and waking the slot before joining ends the capture loop and any wait for a
    // frame. Without this, the join could block.
    a.stop->store(true);
    wc::wake_latest_frame_slot(*slot);
    capture.join();
    Status capture_status;
    try {
        // get() rethrows whatever the capture thread threw.
        capture_status = capture_result.get();
    } catch (...) {
        capture_status = fail("Screen capture stopped unexpectedly");
    }
    // The video thread's own error wins over the capture thread's result.
    if (own_error) return fail(*own_error);
    return capture_status;
}

void video_thread_entry(VideoThreadArgs a) {
    set_current_thread_name("zarvel-clip-video");
    Status result;
    try {
        result = clip_video_thread(a);
    } catch (...) {
        result = fail("Clip recording stopped unexpectedly");
    }
    if (!result) {
        // The failure is kept for clip_engine_failure, and stop then ends the capture and audio
        // threads too.
        if (auto ring = a.ring->lock()) (*ring)->failure = result.error();
    }
    a.stop->store(true);
}

void audio_thread_entry(EngineMedia media, std::uint32_t seconds, std::chrono::steady_clock::time_point started,
                        StopFlag stop, SharedRing ring) {
    set_current_thread_name("zarvel-clip-audio");
    Status result;
    try {
        result = media.run_audio(seconds, started, stop, ring);
    } catch (...) {
        result = fail("Clip sound stopped unexpectedly");
    }
    // Clearing the audio and setting the rate to 0 leaves video running with no sound; block_end
    // then treats any later block as zero-length.
    if (!result) {
        // The engine goes on without sound.
        if (auto r = ring->lock()) {
            (*r)->audio.clear();
            (*r)->sample_rate = 0;
        }
    }
}

}  // namespace

Result<ClipEngine> create_clip_engine_with(ClipEngineSettings settings, EngineMedia media) {
    // Width and height below 2 are refused, matching the smallest size clip_picture_size produces.
    if (settings.seconds == 0 || settings.fps == 0 || settings.width < 2 || settings.height < 2)
        return fail("Clip settings need a length, a frame rate and a size");
    ClipEngine engine;
    engine.settings = settings;
    engine.started = std::chrono::steady_clock::now();
    engine.stop = std::make_shared<std::atomic<bool>>(false);
    engine.ring = std::make_shared<Poisonable<ClipRing>>();
    engine.recording = std::make_unique<Poisonable<std::optional<RecordingHandle>>>();
    try {
        engine.threads.emplace_back(video_thread_entry,
                                    VideoThreadArgs{settings, engine.started, engine.stop, engine.ring, media});
    } catch (const std::system_error& e) {
        return fail(std::string("Unable to start clip recording: ") + e.what());
    }
    if (settings.audio) {
        try {
            engine.threads.emplace_back(audio_thread_entry, media, settings.seconds, engine.started, engine.stop,
                                        engine.ring);
        } catch (const std::system_error& e) {
            // The video thread is already running. Setting stop ends it, and the engine's
            // destructor on return detaches it.
            engine.stop->store(true);
            return fail(std::string("Unable to start clip sound: ") + e.what());
        }
    }
    return engine;
}

Result<ClipEngine> create_clip_engine(ClipEngineSettings settings) {
    return create_clip_engine_with(std::move(settings), system_engine_media());
}

void stop_clip_engine(ClipEngine engine) {
    if (engine.recording) {
        std::optional<RecordingHandle> handle;
        // The handle is taken out under the lock, then stopped and joined after the lock is
        // released.
        if (auto rec = engine.recording->lock()) handle = std::exchange(**rec, std::nullopt);
        if (handle) {
            if (handle->stop) handle->stop->store(true);
            if (handle->thread.joinable()) handle->thread.join();
        }
    }
    // Joins every engine thread after signalling stop. The destructor's release then finds no
    // threads left.
    if (engine.stop) engine.stop->store(true);
    for (auto& t : engine.threads)
        if (t.joinable()) t.join();
    engine.threads.clear();
}

}  // namespace zarvel::clip_engine
