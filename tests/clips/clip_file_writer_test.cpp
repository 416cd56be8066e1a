/*
 * Tests ClipFileWriter and the AAC helpers. A fixture H.264 clip, optionally with an encoded tone,
 * is written in the same interleaved order a save uses. The file is then parsed with the project's
 * mp4 reader and checked box by box and sample by sample, and it is also checked with ffprobe and
 * a decode pass. Other tests cover the 90 kHz video tick arithmetic, that AAC output does not
 * depend on how the PCM was split, that a .part file is exclusive and removed when a writer is
 * dropped or discarded, and that commit never overwrites a clip and retries a failing move a fixed
 * number of times.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/files.hpp"
#include "desktop/src/clips/clip_aac.hpp"
#include "desktop/src/clips/clip_file_writer.hpp"
#include "desktop/src/clips/mp4_boxes.hpp"
#include "tests/clips/media_fixture.hpp"

namespace zarvel::clips {
namespace {

namespace fs = std::filesystem;
using mp4::fourcc;
using testing::H264Clip;

class ClipWriterTest : public ::testing::Test {
protected:
    // Each test gets its own fresh temporary folder, removed afterwards with errors ignored.
    void SetUp() override {
        char tmpl[] = "/tmp/zarvel-clip-writer-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Built once and shared by every test. Its folder is deleted right after, so the returned clip
    // must hold its samples in memory.
    static const H264Clip& video() {
        static const H264Clip clip = [] {
            char tmpl[] = "/tmp/zarvel-h264-XXXXXX";
            const fs::path d = ::mkdtemp(tmpl);
            H264Clip c = testing::make_h264(d, 320, 240, 2.0);
            fs::remove_all(d);
            return c;
        }();
        return clip;
    }
    fs::path dir_;
};

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The file offset of every sample of a track, from its chunk tables.
std::vector<std::uint64_t> sample_offsets(const mp4::Mp4Track& t) {
    std::vector<std::uint64_t> out;
    std::size_t sample = 0;
    for (std::size_t chunk = 0; chunk < t.chunk_offsets.size(); ++chunk) {
        std::uint32_t per = 0;
        for (const auto& run : t.chunk_runs)
            if (run.first_chunk <= chunk + 1) per = run.samples_per_chunk;
        std::uint64_t at = t.chunk_offsets[chunk];
        for (std::uint32_t i = 0; i < per && sample < t.sizes.size(); ++i, ++sample) {
            out.push_back(at);
            at += t.sizes[sample];
        }
    }
    return out;
}

// Writes the fixture video at 30 frames a second and, when rate is not 0, a tone of the same length.
Result<Committed> write_fixture(const fs::path& path, const H264Clip& clip, std::uint32_t rate,
                                AacFrames* frames_out = nullptr) {
    auto writer = ClipFileWriter::create(path, 320, 240, clip.sps, clip.pps, save_wording());
    if (!writer) return fail(writer.error());
    AacFrames frames;
    if (rate != 0) {
        auto enc = open_aac_encoder(rate);
        if (!enc) return fail(enc.error());
        // The tone matches the video's length: 60 pictures at 30 a second with rate 48000 gives
        // 96000 sample frames, which is 2 s.
        const auto pcm = testing::tone(rate, rate * clip.samples.size() / 30);
        auto a = encode_aac(*enc, pcm);
        auto b = flush_aac(*enc);
        if (!a || !b) return fail("encoding failed");
        frames = std::move(*a);
        frames.insert(frames.end(), b->begin(), b->end());
        if (Status s = writer->add_audio_track(rate); !s) return fail(s.error());
    }
    std::size_t next_audio = 0;
    for (std::size_t i = 0; i < clip.samples.size(); ++i) {
        const auto t = static_cast<std::int64_t>(i * 1000000 / 30);
        // Audio first up to this picture's time, as a save interleaves them.
        while (next_audio < frames.size() &&
               static_cast<std::int64_t>(next_audio * 1024000000ull / rate) <= t) {
            if (Status s = writer->write_audio_frame(next_audio, frames[next_audio]); !s) return fail(s.error());
            ++next_audio;
        }
        // Each picture's duration is the gap to the next picture's tick, so even the last picture
        // gets a length.
        const auto tick = video_tick(t, 0);
        const auto next = video_tick(static_cast<std::int64_t>((i + 1) * 1000000 / 30), 0);
        if (Status s = writer->write_video_sample(tick, video_duration(tick, next), clip.samples[i].keyframe,
                                                  clip.samples[i].data);
            !s)
            return fail(s.error());
    }
    for (; next_audio < frames.size(); ++next_audio)
        if (Status s = writer->write_audio_frame(next_audio, frames[next_audio]); !s) return fail(s.error());
    if (Status s = writer->finish(); !s) return fail(s.error());
    if (frames_out) *frames_out = frames;
    // The writer must be finished before commit, which moves the .part file to its final name.
    return writer->commit();
}

TEST_F(ClipWriterTest, WritesTheClipLayoutThatFfprobeAndOurReaderAgreeOn) {
    const H264Clip& clip = video();
    ASSERT_EQ(clip.samples.size(), 60u);
    struct Case {
        std::uint32_t rate;
        std::uint8_t frequency_index;
    } cases[] = {{48000, 3}, {44100, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const fs::path path = dir_ / ("clip " + std::to_string(c.rate) + ".mp4");
        AacFrames frames;
        auto committed = write_fixture(path, clip, c.rate, &frames);
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(committed->path, path);
        // After commit the .part file is gone, and the reported size is that of the final file.
        EXPECT_FALSE(fs::exists(part_path_for(path)));
        EXPECT_EQ(committed->bytes, fs::file_size(path));

        const auto bytes = file_bytes(path);
        auto info = mp4::read_mp4_bytes(bytes, mp4::Mp4Detail::tables);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->major_brand, fourcc("isom"));
        EXPECT_EQ(info->minor_version, 512u);
        EXPECT_EQ(info->compatible_brands,
                  (std::vector<std::uint32_t>{fourcc("isom"), fourcc("iso2"), fourcc("avc1"), fourcc("mp41")}));
        // The media data comes before the movie box.
        EXPECT_EQ(info->top_level, (std::vector<std::uint32_t>{fourcc("ftyp"), fourcc("mdat"), fourcc("moov")}));
        EXPECT_EQ(info->movie_timescale, 1000u);
        ASSERT_EQ(info->tracks.size(), 2u);

        const auto& v = info->tracks[0];
        EXPECT_EQ(v.track_id, 1u);
        EXPECT_EQ(v.handler, fourcc("vide"));
        EXPECT_EQ(v.timescale, 90000u);
        EXPECT_EQ(v.language, "und");
        EXPECT_FALSE(v.has_edit_list);
        EXPECT_FALSE(v.has_composition_offsets);
        EXPECT_EQ(v.sample_entry, fourcc("avc1"));
        EXPECT_EQ(v.width, 320u);
        EXPECT_EQ(v.entry_height, 240u);
        EXPECT_EQ(v.avc_config, avc_configuration(clip.sps, clip.pps));
        EXPECT_EQ(v.duration, 180000u);  // 60 pictures at 3000 ticks
        std::vector<std::uint32_t> keys;
        for (std::size_t i = 0; i < clip.samples.size(); ++i)
            if (clip.samples[i].keyframe) keys.push_back(static_cast<std::uint32_t>(i + 1));
        ASSERT_TRUE(v.sync);
        EXPECT_EQ(*v.sync, keys);
        EXPECT_EQ(keys, (std::vector<std::uint32_t>{1, 31}));
        // Every sample's bytes are where the tables say, unchanged.
        const auto offsets = sample_offsets(v);
        ASSERT_EQ(offsets.size(), clip.samples.size());
        for (std::size_t i = 0; i < offsets.size(); ++i)
            ASSERT_TRUE(std::equal(clip.samples[i].data.begin(), clip.samples[i].data.end(),
                                   bytes.begin() + static_cast<long>(offsets[i])))
                << "sample " << i;

        const auto& a = info->tracks[1];
        EXPECT_EQ(a.handler, fourcc("soun"));
        EXPECT_EQ(a.timescale, c.rate);
        EXPECT_EQ(a.language, "und");
        EXPECT_EQ(a.sample_entry, fourcc("mp4a"));
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.sample_bits, 16);
        EXPECT_EQ(a.width, 0u);
        EXPECT_EQ(a.object_type, 0x40);
        EXPECT_EQ(a.avg_bitrate, 160000u);
        EXPECT_EQ(a.max_bitrate, 160000u);
        ASSERT_EQ(a.audio_config.size(), 2u);
        // The two config bytes hold, in order, 5 bits of object type, 4 bits of frequency index
        // and 4 bits of channel layout. The checks below rebuild each field from those bits.
        EXPECT_EQ(a.audio_config[0] >> 3, 2);                                       // AAC LC
        EXPECT_EQ(((a.audio_config[0] & 7) << 1) | (a.audio_config[1] >> 7), c.frequency_index);
        EXPECT_EQ((a.audio_config[1] >> 3) & 15, 2);                                // stereo
        EXPECT_FALSE(a.sync);                                                       // every sample
        ASSERT_EQ(a.times.size(), 1u);
        EXPECT_EQ(a.times[0].delta, 1024u);
        EXPECT_EQ(a.times[0].count, frames.size());
        // The movie lasts as long as its longer track: 2000 ms of video, or frames × 1024 × 1000 /
        // rate ms of audio.
        EXPECT_EQ(info->movie_duration, std::max<std::uint64_t>(2000, frames.size() * 1024 * 1000 / c.rate));

        const std::string probe = testing::ffprobe(path);
        EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
        EXPECT_NE(probe.find("profile=High"), std::string::npos) << probe;
        EXPECT_NE(probe.find("width=320\nheight=240"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=aac\nprofile=LC"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
        EXPECT_NE(probe.find("time_base=1/90000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("nb_frames=60"), std::string::npos) << probe;
        EXPECT_EQ(testing::decode_errors(path), "");
    }
}

TEST_F(ClipWriterTest, AClipWithoutSoundHasOneTrackAndTheVideoDuration) {
    const fs::path path = dir_ / "silent.mp4";
    auto committed = write_fixture(path, video(), 0);
    ASSERT_TRUE(committed) << committed.error();
    auto fd = files::open_regular(path);
    ASSERT_TRUE(fd);
    // Only the header is read, straight from an open descriptor, and its duration is converted to
    // milliseconds.
    auto info = mp4::read_mp4_header(fd->get(), fs::file_size(path));
    ASSERT_TRUE(info) << info.error();
    ASSERT_EQ(info->tracks.size(), 1u);
    EXPECT_EQ(info->movie_duration, 2000u);
    EXPECT_EQ(mp4::duration_ms(info->movie_duration, info->movie_timescale), 2000u);
    EXPECT_EQ(testing::decode_errors(path), "");
}

TEST(ClipVideoTiming, TicksAndDurations) {
    struct Case {
        std::int64_t micros, next, start;
        std::uint64_t tick;
        std::uint32_t duration;
    } cases[] = {
        {1'000'000, 1'033'333, 1'000'000, 0, 2999},  // the start key frame
        {2'000'000, 2'000'000, 1'000'000, 90000, 1},  // same capture time: 1 tick, never 0
        {900'000, 1'000'000, 1'000'000, 0, 1},        // before the start: placed at 0
        {1'000'011, 1'000'022, 1'000'000, 0, 1},      // both within the first tick
        {3'600'000'000 + 1'000'000, 3'600'000'000 + 1'033'333, 1'000'000, 324'000'000, 2999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.micros);
        const auto tick = video_tick(c.micros, c.start);
        EXPECT_EQ(tick, c.tick);
        EXPECT_EQ(video_duration(tick, video_tick(c.next, c.start)), c.duration);
    }
}

TEST(ClipAac, FramesDoNotDependOnHowThePcmWasSplit) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        // 10 × 1024 + 500 samples make 11 started blocks of 1024, so 11 frames.
        const auto pcm = testing::tone(rate, 10 * 1024 + 500);
        auto whole = [&](std::size_t step) {
            auto enc = open_aac_encoder(rate);
            EXPECT_TRUE(enc) << (enc ? "" : enc.error());
            AacFrames out;
            for (std::size_t at = 0; at < pcm.size(); at += step) {
                auto part = encode_aac(*enc, std::span(pcm).subspan(at, std::min(step, pcm.size() - at)));
                EXPECT_TRUE(part);
                out.insert(out.end(), part->begin(), part->end());
            }
            auto rest = flush_aac(*enc);
            EXPECT_TRUE(rest);
            out.insert(out.end(), rest->begin(), rest->end());
            return out;
        };
        const AacFrames one = whole(pcm.size());
        // The priming packet is gone: one frame per started 1024 sample frames.
        EXPECT_EQ(one.size(), 11u);
        for (const auto& f : one) EXPECT_FALSE(f.empty());
        // Splits of 2 samples, of more than the whole input, and of an odd 1554 must all give
        // byte-identical frames.
        EXPECT_EQ(whole(2), one);
        EXPECT_EQ(whole(16384), one);
        EXPECT_EQ(whole(2 * 777), one);
    }
    auto enc = open_aac_encoder(48000);
    ASSERT_TRUE(enc);
    // Empty input gives no frames and no error.
    auto none = encode_aac(*enc, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(ClipWriterTest, APartFileIsNeverReusedAndADroppedWriterLeavesNothing) {
    const H264Clip& clip = video();
    const fs::path path = dir_ / "a.mp4";
    {
        auto writer = ClipFileWriter::create(path, 320, 240, clip.sps, clip.pps, save_wording());
        ASSERT_TRUE(writer);
        // The .part file exists while its writer is alive. A second writer for the same name is
        // refused with its own wording.
        EXPECT_TRUE(fs::exists(part_path_for(path)));
        auto second = ClipFileWriter::create(path, 320, 240, clip.sps, clip.pps, recording_wording());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "Couldn't write the recording: File exists");
        ASSERT_TRUE(writer->write_video_sample(0, 3000, true, clip.samples[0].data));
    }
    // Dropping the writer without finishing or committing removes the .part file and creates no
    // clip.
    EXPECT_FALSE(fs::exists(part_path_for(path)));
    EXPECT_FALSE(fs::exists(path));

    auto writer = ClipFileWriter::create(path, 320, 240, clip.sps, clip.pps, save_wording());
    ASSERT_TRUE(writer);
    // Writing audio to a writer with no audio track fails with a text error, and discard then
    // removes the .part file.
    auto out_of_order = writer->write_audio_frame(0, clip.sps);
    EXPECT_EQ(out_of_order.error(), "mp4 audio sample: there is no audio track");
    writer->discard();
    EXPECT_FALSE(fs::exists(part_path_for(path)));
}

TEST_F(ClipWriterTest, CommitNeverReplacesAClipAndKeepsThePartFileWhenTheMoveKeepsFailing) {
    const H264Clip& clip = video();
    auto finished = [&](const fs::path& path) {
        auto writer = ClipFileWriter::create(path, 320, 240, clip.sps, clip.pps, save_wording());
        EXPECT_TRUE(writer);
        EXPECT_TRUE(writer->write_video_sample(0, 3000, true, clip.samples[0].data));
        EXPECT_TRUE(writer->finish());
        return std::move(*writer);
    };
    const fs::path path = dir_ / "Game 2026-12-15 10-00-00.mp4";
    auto first = finished(path);
    // Another file takes the final name after finish. commit then picks a " (2)" name and leaves
    // the other file's 6 bytes untouched.
    testing::run_output("echo other > '" + path.string() + "'");  // the name was taken meanwhile
    auto committed = first.commit(std::chrono::milliseconds(1));
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(committed->path, dir_ / "Game 2026-12-15 10-00-00 (2).mp4");
    EXPECT_EQ(fs::file_size(path), 6u);

    auto second = finished(dir_ / "b.mp4");
    int attempts = 0;
    // A move that always fails is tried 26 times, 1 ms apart. After that commit returns the error
    // and keeps the .part file.
    auto blocked = second.commit(std::chrono::milliseconds(1), [&](const fs::path&, const fs::path&) -> Status {
        ++attempts;
        return fail("Device or resource busy");
    });
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Couldn't save the clip: Device or resource busy");
    EXPECT_EQ(attempts, 26);
    EXPECT_TRUE(fs::exists(dir_ / "b.mp4.part"));
    EXPECT_FALSE(fs::exists(dir_ / "b.mp4"));

    auto third = finished(dir_ / "c.mp4");
    attempts = 0;
    // The fourth attempt does the real move, so commit succeeds after three busy failures.
    auto later = third.commit(std::chrono::milliseconds(1), [&](const fs::path& from, const fs::path& to) -> Status {
        if (++attempts < 4) return fail("Device or resource busy");
        return move_no_replace(from, to);
    });
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(attempts, 4);
    EXPECT_TRUE(fs::exists(dir_ / "c.mp4"));
}

}  // namespace
}  // namespace zarvel::clips
