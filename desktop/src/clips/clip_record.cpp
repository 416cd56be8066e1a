/*
 * Records a clip from the clip engine's shared ring. start_recording checks the engine and ring,
 * then starts a thread that repeatedly copies video samples and audio blocks newer than those
 * already taken into a ClipFileWriter, until the stop flag or the time limit ends it. Audio is
 * laid on one continuous timeline by AudioClock and then AAC-encoded; if the encoder fails, the
 * rest of the clip is silent rather than the recording failing. The engine's recording slot holds
 * one RecordingHandle, whose shared stop flag also signals that the thread has ended.
 * toggle_clip_recording starts or stops a recording under the clip state lock and reports through
 * the host's emit and notice callbacks.
 */
#include "desktop/src/clips/clip_record.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "desktop/src/clips/clip_aac.hpp"
#include "desktop/src/clips/clip_file_writer.hpp"
#include "desktop/src/clips/clip_names.hpp"
#include "desktop/src/clips/clip_settings.hpp"

namespace zarvel::clips {

using clip_engine::ClipAudioBlock;
using clip_engine::ClipEngine;
using clip_engine::ClipVideoSample;
using clip_engine::RecordingHandle;

std::string recording_stop_hint(const std::optional<ClipsConfig>& settings) {
    // Without a record key the user can only stop from the app; a key without a label gets generic
    // wording.
    if (!settings || !settings->record_key) return "Stop it from Zarvel";
    if (settings->record_key->label.empty()) return "Press the record key to stop";
    return "Press " + settings->record_key->label + " to stop";
}

std::string recording_limit_text(std::uint32_t seconds) {
    // From one minute on, the limit is shown as m:ss: 300 gives "5:00" and 75 gives "1:15". Below
    // a minute, 45 gives "45 s".
    if (seconds >= 60) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%u:%02u", seconds / 60, seconds % 60);
        return buf;
    }
    return std::to_string(seconds) + " s";
}

namespace {

// Everything the thread needs, moved into it. ring and stop are shared with the engine and the
// handle.
struct RecordingJob {
    fs::path final_path;
    std::chrono::steady_clock::time_point clock;
    clip_engine::SharedRing ring;
    clip_engine::StopFlag stop;
    std::int64_t limit_micros = 0;
    // How long the loop sleeps between passes over the ring.
    std::chrono::milliseconds poll{400};
};

std::int64_t frames_at(std::int64_t micros, std::uint32_t rate) {
    // The 128-bit product can't overflow before the division; for example, 1.5 s at 48000 Hz gives
    // 72000 frames.
    return static_cast<std::int64_t>(static_cast<__int128>(micros) * rate / 1000000);
}

// Lays blocks on a continuous sample clock; silence fills gaps, overlaps lose their first frames.
class AudioClock {
public:
    AudioClock(std::int64_t start, std::uint32_t rate) : start_(start), rate_(rate) {}
    std::int64_t written() const { return written_; }

    // Samples are interleaved in pairs, two per frame. A block's position comes from its
    // timestamp, but a block within 30 ms of where the previous one ended is snapped there, so
    // timestamp jitter adds no gap or cut; at 48000 Hz that tolerance is 1440 frames.
    void place(const ClipAudioBlock& b, std::vector<std::int16_t>& out) {
        std::int64_t pos = frames_at(b.micros - start_, rate_);
        if (placed_ && std::llabs(expected_ - pos) <= static_cast<std::int64_t>(rate_) * 30 / 1000) pos = expected_;
        // A gap before the block is filled with zero frames up to its position.
        if (written_ < pos) {
            out.insert(out.end(), static_cast<std::size_t>(pos - written_) * 2, 0);
            written_ = pos;
        }
        const auto frames = static_cast<std::int64_t>(b.samples.size() / 2);
        // Frames already written past the block's position are dropped from its start. A block
        // wholly covered adds nothing, but it still moves expected_.
        const std::int64_t overlap = std::max<std::int64_t>(written_ - pos, 0);
        if (overlap < frames) {
            out.insert(out.end(), b.samples.begin() + overlap * 2, b.samples.begin() + frames * 2);
            written_ += frames - overlap;
        }
        expected_ = pos + frames;
        placed_ = true;
    }
    // Pads with silence up to the given frame count, so the audio lasts as long as the recording.
    void fill_to(std::int64_t frames, std::vector<std::int16_t>& out) {
        if (written_ < frames) {
            out.insert(out.end(), static_cast<std::size_t>(frames - written_) * 2, 0);
            written_ = frames;
        }
    }

private:
    std::int64_t start_;
    std::uint32_t rate_;
    std::int64_t written_ = 0;
    // Where the next block is expected once one was placed (a plain pair: g++ 12 at -O2 takes the
    // value of an inlined std::optional<std::int64_t> here for one read before it is set).
    std::int64_t expected_ = 0;
    bool placed_ = false;
};

// Runs the whole recording and returns the committed clip. Any failure before commit returns an
// error instead.
Result<RecordedClip> recording_thread(const RecordingJob& job) {
    std::int64_t start = 0;
    std::vector<std::uint8_t> sps, pps;
    std::uint32_t width = 0, height = 0, rate = 0;
    {
        auto ring = job.ring->lock();
        if (!ring) return fail("Recording is unavailable");
        const std::int64_t now = clip_engine::engine_now_micros(job.clock);
        const auto& video = (*ring)->video;
        const ClipVideoSample* first = nullptr;
        // The clip starts at the newest keyframe that isn't in the future, so it begins decodable
        // and close to now. If every keyframe lies ahead, the earliest one in the ring is used.
        for (auto it = video.rbegin(); it != video.rend(); ++it)
            if (it->keyframe && it->micros <= now) {
                first = &*it;
                break;
            }
        if (!first)
            for (const auto& v : video)
                if (v.keyframe) {
                    first = &v;
                    break;
                }
        if (!first) return fail("Clips are still starting. Try again in a second.");
        start = first->micros;
        // Codec parameters and the audio rate are copied under the lock, so the writer is made
        // without holding it.
        sps = (*ring)->sps;
        pps = (*ring)->pps;
        width = (*ring)->width;
        height = (*ring)->height;
        rate = (*ring)->sample_rate;
    }

    auto writer = ClipFileWriter::create(job.final_path, width, height, sps, pps, recording_wording());
    if (!writer) return fail(writer.error());
    // From here on any failure drops the writer, which deletes the part file.
    std::optional<AacEncoder> encoder;
    // With rate 0, or when no encoder opens, the clip gets no audio track.
    if (rate != 0) {
        if (auto opened = open_aac_encoder(rate)) {
            encoder = std::move(*opened);
            if (Status s = writer->add_audio_track(rate); !s) return fail(s.error());
        }
    }
    AudioClock clock(start, rate);
    std::uint64_t aac_written = 0;
    std::optional<ClipVideoSample> pending;
    // Starting just below start lets the first pass take the starting keyframe itself.
    std::int64_t last_video = start - 1;
    std::optional<std::int64_t> last_audio;
    std::int64_t now = start;

    auto write_video = [&](const ClipVideoSample& sample, std::int64_t until) -> Status {
        const std::uint64_t tick = video_tick(sample.micros, start);
        // A sample lasts until the next sample's time, so each sample is written only once its
        // successor is known. Ticks are counted from start.
        return writer->write_video_sample(tick, video_duration(tick, video_tick(until, start)), sample.keyframe,
                                          *sample.data);
    };
    auto write_frames = [&](const AacFrames& frames) -> Status {
        for (const auto& f : frames)
            if (Status s = writer->write_audio_frame(aac_written++, f); !s) return s;
        return {};
    };

    for (;;) {
        now = clip_engine::engine_now_micros(job.clock);
        bool finishing = job.stop->load();
        const std::int64_t elapsed = now - start;
        std::vector<ClipVideoSample> video;
        std::vector<ClipAudioBlock> audio;
        {
            auto ring = job.ring->lock();
            if (!ring) return fail("Recording is unavailable");
            // The limit is checked once per pass, so a recording can run up to one poll past it.
            if (elapsed >= job.limit_micros) finishing = true;
            // Samples are taken by time above the last one taken, so ring entries seen in earlier
            // passes are skipped.
            for (const auto& v : (*ring)->video)
                if (v.micros > last_video) video.push_back(v);
            if (encoder)
                for (const auto& b : (*ring)->audio) {
                    // end is when the block's last frame ends. For example, 960 samples at 48000
                    // Hz are 480 frames, or 10 ms. Blocks that end before start, or that aren't
                    // newer than the last one taken, are skipped.
                    const std::int64_t end = b.micros + static_cast<std::int64_t>(b.samples.size() / 2) * 1000000 / rate;
                    if ((!last_audio || b.micros > *last_audio) && end > start) audio.push_back(b);
                }
        }
        for (auto& v : video) {
            last_video = v.micros;
            if (pending)
                if (Status s = write_video(*pending, v.micros); !s) return fail(s.error());
            // The newest sample waits in pending until a later one gives it a duration.
            pending = std::move(v);
        }
        if (encoder) {
            std::vector<std::int16_t> pcm;
            for (const auto& b : audio) {
                last_audio = b.micros;
                clock.place(b, pcm);
            }
            // On the last pass the audio is padded to the elapsed time, and then the encoder is
            // flushed.
            if (finishing) clock.fill_to(frames_at(std::max<std::int64_t>(elapsed, 0), rate), pcm);
            auto frames = encode_aac(*encoder, pcm);
            Result<AacFrames> rest = AacFrames{};
            if (frames && finishing) rest = flush_aac(*encoder);
            if (!frames || !rest) {
                // The video recorded so far is kept; the rest of the recording has no more sound.
                diag("clips", "recording goes on without sound: " + (frames ? rest.error() : frames.error()));
                // With the encoder dropped, later passes take no more audio blocks.
                encoder.reset();
            } else {
                if (Status s = write_frames(*frames); !s) return fail(s.error());
                if (Status s = write_frames(*rest); !s) return fail(s.error());
            }
        }
        if (finishing) break;
        std::this_thread::sleep_for(job.poll);
    }
    if (pending)
        if (Status s = write_video(*pending, std::max(now, pending->micros + 1)); !s) return fail(s.error());
    if (Status s = writer->finish(); !s) return fail(s.error());
    // Until commit the data sits in the part file; commit gives the final path and size.
    auto committed = writer->commit();
    if (!committed) return fail(committed.error());
    RecordedClip out;
    out.path = committed->path;
    // The duration runs from the first keyframe to the last pass, in milliseconds.
    out.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now - start, 0)) / 1000;
    out.bytes = committed->bytes;
    out.width = width;
    out.height = height;
    // has_audio is true only when at least one AAC frame was written.
    out.has_audio = aac_written > 0;
    return out;
}

// The recording thread holds the second reference to its stop flag until its very end (after the
// completion ran): once the handle's is the only one left, the thread has finished.
bool handle_running(const RecordingHandle& h) {
    // A use count above one means the thread still holds its copy of the flag.
    return h.stop && h.stop.use_count() > 1;
}
bool handle_live(const RecordingHandle& h) {
    // Live means the thread is running and hasn't yet been asked to stop.
    return handle_running(h) && !h.stop->load();
}

}  // namespace

Status start_recording(ClipEngine& engine, const fs::path& folder, const std::string& name,
                       std::uint32_t limit_seconds, RecordingCompletion completion, std::chrono::milliseconds poll) {
    if (!engine.recording) return fail("Recording is unavailable");
    // The slot lock is held until the new handle is stored, so two starts can't both pass the
    // already-recording check.
    auto slot = engine.recording->lock();
    if (!slot) return fail("Recording is unavailable");
    // A handle whose thread has finished doesn't block a new start; it is joined below.
    if (**slot && handle_running(***slot)) return fail("Already recording");
    {
        auto ring = engine.ring ? engine.ring->lock() : std::nullopt;
        if (!ring) return fail("Recording is unavailable");
        const bool key = std::any_of((*ring)->video.begin(), (*ring)->video.end(),
                                     [](const ClipVideoSample& v) { return v.keyframe; });
        // Without codec parameters or any keyframe, the thread would fail at once, so the start is
        // refused here instead.
        if ((*ring)->sps.empty() || !key) return fail("Clips are still starting. Try again in a second.");
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Couldn't make the clips folder: " + ec.message());

    RecordingJob job;
    job.final_path = unique_clip_path(folder, name);
    job.clock = engine.started;
    job.ring = engine.ring;
    job.stop = std::make_shared<std::atomic<bool>>(false);
    // Limits below 5 s are raised to 5; for example, 300 gives 300000000 microseconds.
    job.limit_micros = static_cast<std::int64_t>(std::max<std::uint32_t>(limit_seconds, 5)) * 1000000;
    job.poll = poll;
    RecordingHandle handle;
    handle.stop = job.stop;
    try {
        // The job and the completion are moved into the thread, and the completion runs on that
        // thread.
        handle.thread = std::thread([job = std::move(job), completion = std::move(completion)]() mutable {
            set_current_thread_name("zarvel-clip-record");
            // Any exception out of the recording becomes this same failure, so the completion runs
            // exactly once.
            RecordingOutcome outcome = fail("The recording stopped unexpectedly");
            try {
                outcome = recording_thread(job);
            } catch (...) {
                outcome = fail("The recording stopped unexpectedly");
            }
            // The thread drops its ring reference before the completion runs.
            job.ring.reset();
            if (completion) completion(std::move(outcome));
            // The completion is cleared before the flag is released, so whatever it holds is let
            // go before the handle can see a finished thread.
            completion = nullptr;
            job.stop.reset();  // last: the handle now sees a finished thread
        });
    } catch (const std::system_error& e) {
        return fail(std::string("Couldn't start recording: ") + e.what());
    }
    // started uses the steady clock for elapsed milliseconds and is separate from the engine's own
    // clock.
    handle.started = std::chrono::steady_clock::now();
    // The join is brief, because an old handle only gets this far when its thread has already
    // finished.
    if (**slot && (***slot).thread.joinable()) (***slot).thread.join();  // a finished one
    **slot = std::move(handle);
    return {};
}

std::optional<std::uint64_t> recording_elapsed_ms(const ClipEngine& engine) {
    if (!engine.recording) return std::nullopt;
    auto slot = engine.recording->lock();
    // Only a live recording has an elapsed time; one that is stopping reports none.
    if (!slot || !**slot || !handle_live(***slot)) return std::nullopt;
    const auto d = std::chrono::steady_clock::now() - (***slot).started;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool request_recording_stop(const ClipEngine& engine) {
    if (!engine.recording) return false;
    auto slot = engine.recording->lock();
    // A recording that is already stopping still returns true.
    if (!slot || !**slot || !handle_running(***slot)) return false;
    (***slot).stop->store(true);
    return true;
}

void recording_finished(const ClipHost& host, bool from_key, const RecordingOutcome& outcome) {
    // The recording indicator is cleared first, whatever the outcome.
    if (host.emit) host.emit("zarvel-clip-recording", json::Json(false));
    if (!outcome) {
        emit_clip_failed(host, outcome.error());
        if (from_key && host.notice) host.notice("Couldn't save the recording", outcome.error(), "problem");
        return;
    }
    const RecordedClip& r = *outcome;
    emit_clip_saved(host, clip_saved_from(r.path, r.duration_ms, r.bytes, r.width, r.height, r.has_audio, from_key));
    if (from_key && host.notice)
        host.notice("Recording saved", clip_duration_text(r.duration_ms) + " \u00b7 in your clips", "saved");
}

// Returns true when a recording started, and false when a live one was asked to stop.
Result<bool> toggle_clip_recording(const ClipHost& host, bool from_key) {
    std::uint32_t limit = 300;
    std::string hint;
    {
        auto state = clip_state().lock();
        if (!state) return fail("Clips are unavailable");
        if (!(*state)->engine) return fail("Turn on clips in Settings first");
        ClipEngine& engine = *(*state)->engine;
        // A live recording is stopped instead of a new one being started. One that is already
        // stopping falls through, and start_recording refuses it as already recording.
        if (recording_elapsed_ms(engine)) {
            request_recording_stop(engine);
            return false;
        }
        // Without settings the limit stays at 300 s.
        if ((*state)->settings) limit = (*state)->settings->max_record_seconds;
        hint = recording_stop_hint((*state)->settings);
        // The completion captures host by value, so it stays usable on the recording thread after
        // this call returns.
        RecordingCompletion completion = [host, from_key](RecordingOutcome outcome) {
            recording_finished(host, from_key, outcome);
        };
        if (Status s = start_recording(engine, clips_folder(), clip_name_prefix(), limit, std::move(completion)); !s)
            return fail(s.error());
    }
    // This is emitted only after the state lock is released.
    if (host.emit) host.emit("zarvel-clip-recording", json::Json(true));
    if (from_key && host.notice)
        host.notice("Recording", hint + " \u00b7 up to " + recording_limit_text(limit), "recording");
    return true;
}

}  // namespace zarvel::clips
