/*
 * Builds one MP4 clip from the replay ring and names and announces it. take_snapshot copies, under
 * the ring lock, the video from a chosen key frame on and the audio blocks that reach past the
 * clip start. write_clip lays that audio on a silent PCM timeline, encodes it to AAC, and
 * interleaves audio frames with video samples into a ClipFileWriter, which it finishes and then
 * commits. save_clip lets only one save run at a time through clip_saving, writes while holding
 * the clip state lock, and reports to the host after unlocking. The file name is the cleaned title
 * of the window in front plus the local time, numbered until it is free.
 */
#include "desktop/src/clips/clip_save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>

#include "common/log.hpp"
#include "common/text.hpp"
#include "desktop/src/clips/clip_aac.hpp"
#include "desktop/src/clips/clip_file_writer.hpp"
#include "desktop/src/clips/clip_names.hpp"
#include "desktop/src/clips/clip_settings.hpp"
#include "platform/windows.hpp"

namespace zarvel::clips {

using clip_engine::ClipAudioBlock;
using clip_engine::ClipVideoSample;

json::Json to_json(const ClipSaved& s) {
    json::Json out = json::Json::object();
    out["path"] = s.path;
    out["name"] = s.name;
    out["durationMs"] = s.duration_ms;
    out["bytes"] = s.bytes;
    out["width"] = s.width;
    out["height"] = s.height;
    out["hasAudio"] = s.has_audio;
    out["fromKey"] = s.from_key;
    return out;
}

ClipSaved clip_saved_from(const fs::path& path, std::uint64_t duration_ms, std::uint64_t bytes, std::uint32_t width,
                          std::uint32_t height, bool has_audio, bool from_key) {
    // Display text: bytes that are not UTF-8 become U+FFFD.
    auto text = [](const std::string& raw) {
        if (is_valid_utf8(raw)) return raw;
        std::string out;
        // decode_utf8 advances i past each character it reads, so this loop always terminates and
        // rebuilds the whole string.
        for (std::size_t i = 0; i < raw.size();) append_utf8(out, decode_utf8(raw, i));
        return out;
    };
    ClipSaved s;
    s.path = text(path.string());
    s.name = path.has_filename() ? text(path.filename().string()) : std::string();
    s.duration_ms = duration_ms;
    s.bytes = bytes;
    s.width = width;
    s.height = height;
    s.has_audio = has_audio;
    s.from_key = from_key;
    return s;
}

void emit_clip_saved(const ClipHost& host, const ClipSaved& saved) {
    if (host.emit) host.emit("zarvel-clip-saved", to_json(saved));
}

void emit_clip_failed(const ClipHost& host, const std::string& error) {
    if (host.emit) host.emit("zarvel-clip-failed", json::Json(error));
}

// --- names ---------------------------------------------------------------------------------------

namespace {

// The nine listed characters, the C0 controls, DEL and the C1 controls 0x80..0x9f count as
// forbidden; the caller turns each of them into a space.
bool forbidden_in_name(char32_t c) {
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return c < 0x20 || (c >= 0x7f && c <= 0x9f);
    }
}

// The prefix's share of the 200 bytes a clip name may have: the date, a counter and ".mp4" follow it.
constexpr std::size_t kPrefixBytes = 160;

}  // namespace

std::string clean_clip_name(std::string_view raw) {
    // Invalid UTF-8 becomes U+FFFD first, so that every later step works on whole characters.
    std::string text;
    for (std::size_t i = 0; i < raw.size();) {
        const char32_t c = decode_utf8(raw, i);
        append_utf8(text, forbidden_in_name(c) ? U' ' : c);
    }
    // Single spaces between the pieces.
    std::string joined;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t c = decode_utf8(text, i);
        // A space only sets pending_space once some text has been joined, and that space is only
        // written before the next piece. Leading and trailing runs therefore vanish: "  a \t b "
        // becomes "a b".
        if (is_unicode_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) joined += ' ';
        pending_space = false;
        joined.append(text, at, i - at);
    }
    // No "..": the clip name rule refuses it anywhere.
    for (std::size_t p; (p = joined.find("..")) != std::string::npos;) joined.erase(p, 1);
    // The code point cut comes first and the byte cut second. For example, 48 four-byte characters
    // make 192 bytes, so the byte cut keeps 40 of them.
    std::string cut = cut_code_points(joined, 48);
    cut = std::string(cut_bytes_on_boundary(cut, kPrefixBytes));
    // No leading dot (a hidden file, refused by the name rule), no trailing dots or spaces.
    while (!cut.empty() && (cut.front() == '.' || cut.front() == ' ')) cut.erase(0, 1);
    while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.pop_back();
    // The prefix is never empty, so a name always has text before the time.
    return cut.empty() ? "Clip" : cut;
}

std::string clip_time_text(const std::tm& t) {
    char buf[80];
    // Dashes stand in for colons in the time because ':' is forbidden in names.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

fs::path unique_clip_path(const fs::path& folder, std::string_view prefix, const std::tm& local) {
    const std::string base = clean_clip_name(prefix) + " " + clip_time_text(local);
    // lstat counts any entry, including a dangling symbolic link. A name whose part file exists is
    // also taken, so a save still in progress is never overwritten.
    auto taken = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 || ::lstat(part_path_for(p).c_str(), &st) == 0;
    };
    fs::path candidate = folder / (base + ".mp4");
    // The candidates run "base.mp4", "base (2).mp4", "base (3).mp4", and so on, until one is free.
    for (int n = 2; taken(candidate); ++n) candidate = folder / (base + " (" + std::to_string(n) + ").mp4");
    return candidate;
}

fs::path unique_clip_path(const fs::path& folder, std::string_view prefix) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return unique_clip_path(folder, prefix, local);
}

std::optional<ForegroundWindow> x11_foreground_window() {
    namespace win = platform::windows;
    auto active = win::active_window();
    // There is no window when the query fails or returns a zero window id. A window without a
    // title still counts, with an empty title.
    if (!active || !*active) return std::nullopt;
    ForegroundWindow out;
    if (auto title = win::title(**active)) out.title = std::move(*title);
    // The window is own only when its _NET_WM_PID is known, nonzero and equal to this process id.
    if (auto pid = win::net_wm_pid(**active); pid && *pid) out.own = **pid == static_cast<std::uint32_t>(::getpid());
    return out;
}

std::string clip_name_prefix(ForegroundFn foreground) {
    auto window = foreground ? foreground() : std::nullopt;
    // With no foreground window, or with this program's own window in front, the prefix is "Clip".
    if (!window || window->own) return "Clip";
    return clean_clip_name(cut_code_points(window->title, 255));
}

std::string clip_duration_text(std::uint64_t duration_ms) {
    // Adding 500 rounds to the nearest second. 64600 ms gives 65100, shown as "1:05". 59499 ms
    // gives "59 s", while 59500 ms reaches 60000 and gives "1:00".
    const std::uint64_t k = duration_ms + 500;
    if (k >= 60000) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(k / 60000),
                      static_cast<unsigned long long>((k / 1000) % 60));
        return buf;
    }
    return std::to_string(k / 1000) + " s";
}

// --- the save ------------------------------------------------------------------------------------

namespace {

std::int64_t frames_at(std::int64_t micros, std::uint32_t rate) {
    // The 128-bit product keeps micros times rate from overflowing, and the division truncates
    // toward zero. For example, 1,000,000 µs at 48000 Hz is 48000 frames.
    return static_cast<std::int64_t>(static_cast<__int128>(micros) * rate / 1000000);
}

std::int64_t block_end(const ClipAudioBlock& b, std::uint32_t rate) {
    if (rate == 0) return b.micros;
    // Samples are interleaved stereo, so a block holds size/2 frames. With a rate of 0 the block
    // is treated as ending where it starts.
    return b.micros + static_cast<std::int64_t>(b.samples.size() / 2) * 1000000 / rate;
}

// A static screen stores no new pictures, so the newest key frame at or before the cutoff can be
// very old. The clip never starts more than this before the cutoff; older pictures are placed at 0.
constexpr std::int64_t kStartSlack = 2'000'000;

struct Snapshot {
    std::int64_t now = 0;
    std::int64_t start = 0;
    std::vector<ClipVideoSample> video;
    std::vector<ClipAudioBlock> audio;
    std::vector<std::uint8_t> sps, pps;
    std::uint32_t width = 0, height = 0, sample_rate = 0;
};

// Picks the newest key frame at or before the cutoff, so the clip covers the full length. When
// there is none, because the ring is shorter than that, it falls back to the oldest key frame.
Result<Snapshot> take_snapshot(const clip_engine::ClipEngine& engine) {
    Snapshot s;
    s.now = clip_engine::engine_now_micros(engine.started);
    if (!engine.ring) return fail("Clip recording is unavailable");
    auto ring = engine.ring->lock();
    if (!ring) return fail("Clip recording is unavailable");
    const std::int64_t cutoff = s.now - static_cast<std::int64_t>(engine.settings.seconds) * 1000000;
    const auto& video = (*ring)->video;
    std::optional<std::size_t> first;
    for (std::size_t i = video.size(); i-- > 0;)
        if (video[i].keyframe && video[i].micros <= cutoff) {
            first = i;
            break;
        }
    if (!first)
        for (std::size_t i = 0; i < video.size(); ++i)
            if (video[i].keyframe) {
                first = i;
                break;
            }
    if (!first || (*ring)->sps.empty() || (*ring)->pps.empty())
        return fail("Nothing recorded yet. Give it a few seconds after turning clips on.");
    // Example: with seconds 30, now at 100 s and the key frame at 60 s, the cutoff is 70 s and the
    // start is max(60, 68) = 68 s.
    s.start = std::max(video[*first].micros, cutoff - kStartSlack);
    s.video.assign(video.begin() + static_cast<std::ptrdiff_t>(*first), video.end());
    s.sample_rate = (*ring)->sample_rate;
    if (s.sample_rate != 0)
        for (const auto& b : (*ring)->audio)
            if (block_end(b, s.sample_rate) > s.start) s.audio.push_back(b);
    s.sps = (*ring)->sps;
    s.pps = (*ring)->pps;
    s.width = (*ring)->width;
    s.height = (*ring)->height;
    return s;
}

}  // namespace

std::vector<std::int16_t> pcm_timeline(std::span<const ClipAudioBlock> blocks, std::int64_t start, std::int64_t end,
                                       std::uint32_t rate) {
    // The timeline covers end minus start, at least 0, in frames. Each frame takes two int16
    // values, and every value starts out as silence.
    const std::int64_t total = frames_at(std::max<std::int64_t>(end - start, 0), rate);
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(total) * 2, 0);
    // The tolerance is 30 ms in frames: 1440 frames at 48000 Hz.
    const std::int64_t tolerance = static_cast<std::int64_t>(rate) * 30 / 1000;
    std::int64_t expected = 0;
    bool first = true;
    for (const auto& b : blocks) {
        std::int64_t pos = frames_at(b.micros - start, rate);
        // The first block sits at its own time. A later block that is off from where the previous
        // one ended by no more than the tolerance is snapped onto that end, so small timestamp
        // jitter leaves no gap or doubled sound. Example: a 480-frame block at frame 48000 expects
        // 48480, and a next block stamped 48500 is placed at 48480.
        if (!first && std::llabs(pos - expected) <= tolerance) pos = expected;
        first = false;
        const auto frames = static_cast<std::int64_t>(b.samples.size() / 2);
        for (std::int64_t f = 0; f < frames; ++f) {
            const std::int64_t at = pos + f;
            // Frames before the start or at or after the end are dropped. Where blocks overlap,
            // the later block overwrites the earlier one.
            if (at < 0 || at >= total) continue;
            pcm[static_cast<std::size_t>(at) * 2] = b.samples[static_cast<std::size_t>(f) * 2];
            pcm[static_cast<std::size_t>(at) * 2 + 1] = b.samples[static_cast<std::size_t>(f) * 2 + 1];
        }
        expected = pos + frames;
    }
    return pcm;
}

Result<SavedClip> write_clip(const clip_engine::ClipEngine& engine, const fs::path& folder, std::string_view prefix) {
    auto snap = take_snapshot(engine);
    if (!snap) return fail(snap.error());
    const Snapshot& s = *snap;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("Couldn't make the clips folder: " + ec.message());
    const fs::path final_path = unique_clip_path(folder, prefix);
    // take_snapshot only succeeds with a key frame, so s.video is not empty. The end lies at least
    // 1 µs past the newest sample, so that sample gets a duration.
    const std::int64_t end = std::max(s.now, s.video.back().micros + 1);

    AacFrames frames;
    if (s.sample_rate != 0 && !s.audio.empty()) {
        const auto pcm = pcm_timeline(s.audio, s.start, end, s.sample_rate);
        auto encoded = [&]() -> Result<AacFrames> {
            auto encoder = open_aac_encoder(s.sample_rate);
            if (!encoder) return fail(encoder.error());
            auto out = encode_aac(*encoder, pcm);
            if (!out) return fail(out.error());
            auto rest = flush_aac(*encoder);
            if (!rest) return fail(rest.error());
            out->insert(out->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
            return out;
        }();
        // When encoding fails, the clip is still saved, with video only.
        if (encoded)
            frames = std::move(*encoded);
        else
            diag("clips", "saving without sound: " + encoded.error());
    }

    // d is the smallest positive gap between neighbouring video samples. It sets the least
    // duration of the last sample, and falls back to 33333 µs, one frame at 30 fps.
    std::int64_t d = 0;
    for (std::size_t i = 1; i < s.video.size(); ++i) {
        const std::int64_t diff = s.video[i].micros - s.video[i - 1].micros;
        if (diff > 0 && (d == 0 || diff < d)) d = diff;
    }
    if (d == 0) d = 33333;

    auto writer = ClipFileWriter::create(final_path, s.width, s.height, s.sps, s.pps, save_wording());
    if (!writer) return fail(writer.error());
    // Any failure below drops the writer, which deletes the part file.
    if (!frames.empty())
        if (Status st = writer->add_audio_track(s.sample_rate); !st) return fail(st.error());
    std::size_t next_frame = 0;
    auto frame_start = [&](std::size_t j) {
        // AAC frames hold 1024 samples each, so frame j starts at j·1024/rate seconds. For
        // example, frame 45 at 48000 Hz starts at 960000 µs.
        return static_cast<std::int64_t>(static_cast<__int128>(j) * 1024000000 / s.sample_rate);
    };
    for (std::size_t i = 0; i < s.video.size(); ++i) {
        const std::int64_t t = s.video[i].micros;
        // Before each video sample, every audio frame that starts no later than that sample's
        // offset from the clip start is written. This keeps the two tracks interleaved in time
        // order.
        while (next_frame < frames.size() && frame_start(next_frame) <= std::max<std::int64_t>(t - s.start, 0)) {
            if (Status st = writer->write_audio_frame(next_frame, frames[next_frame]); !st) return fail(st.error());
            ++next_frame;
        }
        const std::uint64_t tick = video_tick(t, s.start);
        // The last sample lasts until the clip end, and at least d.
        const std::int64_t next_time = i + 1 < s.video.size() ? s.video[i + 1].micros : std::max(end, t + d);
        const auto& data = *s.video[i].data;
        if (Status st = writer->write_video_sample(tick, video_duration(tick, video_tick(next_time, s.start)),
                                                   s.video[i].keyframe, data);
            !st)
            return fail(st.error());
    }
    // Audio that runs past the last video sample is written after it.
    for (; next_frame < frames.size(); ++next_frame)
        if (Status st = writer->write_audio_frame(next_frame, frames[next_frame]); !st) return fail(st.error());
    if (Status st = writer->finish(); !st) return fail(st.error());
    // Commit runs only after finish succeeds. Its result supplies the final path and the byte
    // size.
    auto committed = writer->commit();
    if (!committed) return fail(committed.error());

    SavedClip out;
    out.path = committed->path;
    // The duration runs from the clip start to the end, not from the first sample, and is
    // truncated to milliseconds.
    out.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(end - s.start, 0)) / 1000;
    out.bytes = committed->bytes;
    out.width = s.width;
    out.height = s.height;
    out.has_audio = !frames.empty();
    return out;
}

Result<ClipSaved> save_clip(const ClipHost& host, bool from_key) {
    // exchange returns the previous value, so a second caller fails at once without touching the
    // clip state or the ring.
    if (clip_saving.exchange(true)) return fail("A clip is already being saved");
    Result<ClipSaved> result = fail("Clips are unavailable");
    {
        // Cleared on every way out, after the clip state is unlocked.
        struct ClearSaving {
            ~ClearSaving() { clip_saving.store(false); }
        } clear_saving;
        // The foreground window is read before the clip state lock is taken, so the lock is not
        // held during that query.
        const std::string prefix = clip_name_prefix();
        auto state = clip_state().lock();
        if (!state) {
            result = fail("Clips are unavailable");
        } else if (!(*state)->engine) {
            result = fail("Turn on clips in Settings first");
        } else {
            auto saved = write_clip(*(*state)->engine, clips_folder(), prefix);
            if (saved)
                result = clip_saved_from(saved->path, saved->duration_ms, saved->bytes, saved->width, saved->height,
                                         saved->has_audio, from_key);
            else
                result = fail(saved.error());
        }
        // The lock is released here, before the events and the notice below. clear_saving's
        // destructor then runs as the block ends, so the flag drops only after the state is
        // unlocked.
        state.reset();
    }
    if (result) {
        emit_clip_saved(host, *result);
        if (from_key && host.notice)
            host.notice("Clip saved", "The last " + clip_duration_text(result->duration_ms) + " \u00b7 in your clips",
                        "saved");
    } else {
        emit_clip_failed(host, result.error());
        if (from_key && host.notice) host.notice("Couldn't save the clip", result.error(), "problem");
    }
    return result;
}

}  // namespace zarvel::clips
