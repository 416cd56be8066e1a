/*
 * Tests clip naming, duration text, the PCM timeline and the clip writer, using a fake replay
 * engine whose ring the fixtures fill with real H.264 pictures and constant-value sound blocks.
 * The name tests call clean_clip_name, unique_clip_path and clip_time_text directly. The save
 * tests write into a ClipFolderTest folder, then read the file back with the MP4 reader and check
 * it with ffmpeg. The save_clip test changes the engine in clip_state() and the clip_saving flag,
 * and it resets both before it ends.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "desktop/src/clips/clip_file_writer.hpp"
#include "desktop/src/clips/clip_save.hpp"
#include "desktop/src/clips/clip_settings.hpp"
#include "desktop/src/clips/mp4_boxes.hpp"
#include "tests/clips/clip_fixture.hpp"
#include "tests/clips/engine_fixture.hpp"

namespace zarvel::clips {
namespace {

using namespace std::chrono_literals;
using testing::block;
using testing::fake_engine;
using testing::store_video;
using testing::ten_seconds;

// tm_year counts from 1900 and tm_mon from 0, so local_time(2026, 1, 2, ...) stores year 126 and
// month 0; fields not set here, tm_isdst among them, stay zero from the value initialisation.
std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Each case maps a window title to the prefix expected: forbidden path characters and control
// characters become one space, runs of spaces collapse, leading and repeated dots go, an empty or
// dots-only title falls back to "Clip", and 300 ASCII characters are cut to 48.
TEST(ClipNames, CleanNamesPassTheClipNameRule) {
    struct Case {
        std::string title, prefix;
    } cases[] = {
        {"a<b>:c?", "a b c"},
        {"... . ..", "Clip"},
        {"", "Clip"},
        {"  Game\t\tName  ", "Game Name"},
        {"Tab\x01Name\x7f", "Tab Name"},
        {"C1\xc2\x85x", "C1 x"},                 // U+0085 is a control character
        {".hidden", "hidden"},                    // no leading dot
        {"a..b...c", "a.b.c"},                    // no ".."
        {"end. . .", "end"},
        {"bad\xff" "byte", "bad\xef\xbf\xbd" "byte"},  // not UTF-8: U+FFFD
        {std::string(300, 'x'), std::string(48, 'x')},
        {"a|b\"c*d/e\\f", "a b c d e f"},
    };
    for (const auto& c : cases) {
        // Names the failing title, which the loop on its own would not show.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(clean_clip_name(c.title), c.prefix);
    }
    // 48 four-byte characters are cut within the bytes a clip name leaves a prefix, on a boundary.
    std::string wide;
    // 60 copies of a four-byte UTF-8 character make 240 bytes; the 160 bytes expected are exactly
    // 40 whole characters, so the cut counts bytes and stops on a character boundary.
    for (int i = 0; i < 60; ++i) wide += "\xf0\x9f\x8e\xae";
    const std::string cut = clean_clip_name(wide);
    EXPECT_EQ(cut.size(), 160u);
    const std::tm t = local_time(2026, 12, 31, 23, 59, 59);
    // A year-end time with the longest cut prefix checks that the full file name (prefix, time,
    // any counter and extension) still passes is_valid_clip_name.
    EXPECT_TRUE(is_valid_clip_name(unique_clip_path("/x", cut, t).filename().string()));
    // The time text uses dashes between hours, minutes and seconds, not colons.
    EXPECT_EQ(clip_time_text(t), "2026-12-31 23-59-59");
}

TEST(ClipNames, ThePrefixComesFromTheWindowInFrontUnlessItIsOurs) {
    // The callback's second field marks a window as one of ours; such a window, or no window at
    // all, gives "Clip", while any other title goes through the same cleaning as clean_clip_name.
    EXPECT_EQ(clip_name_prefix([] { return std::optional<ForegroundWindow>({"Space <Game>", false}); }), "Space Game");
    EXPECT_EQ(clip_name_prefix([] { return std::optional<ForegroundWindow>({"Zarvel", true}); }), "Clip");
    EXPECT_EQ(clip_name_prefix([] { return std::optional<ForegroundWindow>(); }), "Clip");
}

class ClipSaveTest : public testing::ClipFolderTest {
protected:
    // A fixed time keeps the expected file names exact.
    std::tm when_ = local_time(2026, 1, 2, 3, 4, 5);
};

TEST_F(ClipSaveTest, NamesCountUpWhileTheNameOrItsPartFileExists) {
    const fs::path first = unique_clip_path(folder_, "Game", when_);
    EXPECT_EQ(first, folder_ / "Game 2026-01-02 03-04-05.mp4");
    write_clip(first.filename().string(), 1);
    // Once the plain name exists, the next candidate gets " (2)" before the extension.
    EXPECT_EQ(unique_clip_path(folder_, "Game", when_), folder_ / "Game 2026-01-02 03-04-05 (2).mp4");
    write_clip("Game 2026-01-02 03-04-05 (2).mp4.part", 1);  // a save still writing it
    // A ".part" file for (2) makes that name taken as well, so a new save cannot pick the name of
    // one still being written.
    EXPECT_EQ(unique_clip_path(folder_, "Game", when_), folder_ / "Game 2026-01-02 03-04-05 (3).mp4");
}

TEST(ClipTexts, DurationsRoundToWholeSeconds) {
    struct Case {
        std::uint64_t ms;
        const char* text;
    } cases[] = {{30000, "30 s"}, {59400, "59 s"}, {59600, "1:00"}, {65000, "1:05"}, {0, "0 s"}, {3599600, "60:00"}};
    for (const auto& c : cases) EXPECT_EQ(clip_duration_text(c.ms), c.text) << c.ms;
}

TEST(ClipPcm, BlocksFollowEachOtherWithinThirtyMillisecondsAndLeaveSilenceOtherwise) {
    constexpr std::uint32_t rate = 48000;
    // 100 ms blocks (4800 frames). The second starts 10 ms after the first ends: moved to follow it.
    // The third starts 100 ms after the second's end: 100 ms of silence stay.
    const std::vector<clip_engine::ClipAudioBlock> blocks = {block(0, 4800, 1), block(110'000, 4800, 2),
                                                             block(300'000, 4800, 3)};
    // 0 to 500,000 µs at 48 kHz is 24,000 frames, doubled for interleaved stereo.
    const auto pcm = pcm_timeline(blocks, 0, 500'000, rate);
    ASSERT_EQ(pcm.size(), 24000u * 2);
    // Reads the left channel of one frame.
    auto at = [&](std::size_t frame) { return pcm[frame * 2]; };
    EXPECT_EQ(at(4799), 1);
    // Block 2 would start at frame 5280 (110 ms), but it lies within 30 ms of block 1's end and is
    // moved to frame 4800.
    EXPECT_EQ(at(4800), 2);  // no gap
    EXPECT_EQ(at(9599), 2);
    // Moved block 2 ends at frame 9599 (200 ms); block 3 starts at 300 ms, frame 14400, which is
    // 100 ms later and so more than 30 ms, and frames 9600 to 14399 stay silent.
    EXPECT_EQ(at(9600), 0);  // 100 ms of silence
    EXPECT_EQ(at(14399), 0);
    EXPECT_EQ(at(14400), 3);
    EXPECT_EQ(at(19199), 3);
    EXPECT_EQ(at(19200), 0);
    // A block before the start loses its early frames; frames past the end are dropped.
    const auto early = pcm_timeline(std::vector{block(-50'000, 4800, 7)}, 0, 60'000, rate);
    ASSERT_EQ(early.size(), 2880u * 2);
    EXPECT_EQ(early[0], 7);
    EXPECT_EQ(early[2 * 2399], 7);
    EXPECT_EQ(early[2 * 2400], 0);
}

TEST_F(ClipSaveTest, WritesTheReplayWindowFromTheKeyFrameAtTheCutoff) {
    // 10 s recorded, a 5 s window: the clip starts at the key frame at 5 s (picture 150).
    (void)ten_seconds();
    auto engine = fake_engine(5, 10'000'000us);
    // Pictures 0 to 299, 33,333 µs apart with a key frame every 30, give 10 s with a key frame at
    // each whole second.
    store_video(engine, ten_seconds(), 0, 300, 0);
    {
        auto ring = engine.ring->lock();
        (*ring)->sample_rate = 48000;
        // 100 blocks of 100 ms cover the same 10 s without gaps.
        for (int i = 0; i < 100; ++i) (*ring)->audio.push_back(block(i * 100'000, 4800, 500));
    }
    auto saved = clips::write_clip(engine, folder_, "Space Game");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path.parent_path(), folder_);
    EXPECT_TRUE(saved->path.filename().string().starts_with("Space Game 20"));
    EXPECT_TRUE(saved->has_audio);
    EXPECT_EQ(saved->width, 320u);
    EXPECT_GE(saved->duration_ms, 5000u);
    EXPECT_LE(saved->duration_ms, 5200u);
    EXPECT_EQ(saved->bytes, fs::file_size(saved->path));
    EXPECT_FALSE(fs::exists(part_path_for(saved->path)));

    std::ifstream in(saved->path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // Mp4Detail::tables also reads the sample tables, which the sample count and sync list below
    // need.
    auto info = mp4::read_mp4_bytes(bytes, mp4::Mp4Detail::tables);
    ASSERT_TRUE(info) << info.error();
    ASSERT_EQ(info->tracks.size(), 2u);
    // Pictures 150 to 299.
    EXPECT_EQ(info->tracks[0].sample_count(), 150u);
    ASSERT_TRUE(info->tracks[0].sync);
    // MP4 sample numbers start at 1, so 1 means the first picture is a key frame.
    EXPECT_EQ(info->tracks[0].sync->front(), 1u);
    EXPECT_EQ(info->tracks[1].timescale, 48000u);
    // decode_errors returns ffmpeg's error output, which is empty when every stream decodes.
    EXPECT_EQ(testing::decode_errors(saved->path), "");
}

TEST_F(ClipSaveTest, NothingRecordedYetAndAStaticScreenDoNotMakeABadClip) {
    auto empty = fake_engine(30, 1'000'000us);
    // The ring holds no pictures and no SPS or PPS yet.
    auto nothing = clips::write_clip(empty, folder_, "x");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "Nothing recorded yet. Give it a few seconds after turning clips on.");
    {
        auto ring = empty.ring->lock();
        (*ring)->sps.clear();
    }
    // store_video sets the SPS again here; only the PPS is then taken away.
    store_video(empty, ten_seconds(), 0, 30, 0);
    {
        auto ring = empty.ring->lock();
        (*ring)->pps.clear();  // a key frame but no PPS yet
    }
    EXPECT_EQ(clips::write_clip(empty, folder_, "x").error(),
              "Nothing recorded yet. Give it a few seconds after turning clips on.");

    // One second of pictures, then a screen that did not change for an hour: the clip is about the
    // replay length long (and its sound no hour of silence), not an hour.
    auto still = fake_engine(30, std::chrono::microseconds(3'600'000'000LL));
    store_video(still, ten_seconds(), 0, 30, 0);
    {
        auto ring = still.ring->lock();
        (*ring)->sample_rate = 48000;
        (*ring)->audio.push_back(block(3'590'000'000LL, 4800, 9));
    }
    auto saved = clips::write_clip(still, folder_, "still");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_GE(saved->duration_ms, 30000u);
    EXPECT_LE(saved->duration_ms, 33000u);
    EXPECT_EQ(testing::decode_errors(saved->path), "");
}

TEST_F(ClipSaveTest, SaveRefusesWithoutEngineAndWhileAnotherSaveRuns) {
    std::vector<std::pair<std::string, json::Json>> events;
    std::vector<std::string> notices;
    // ClipHost takes an event callback and a notice callback; both are recorded so each refusal's
    // output can be counted.
    ClipHost host{[&](const std::string& e, const json::Json& p) { events.emplace_back(e, p); },
                  [&](const std::string& t, const std::string& b, const std::string& tone) {
                      notices.push_back(t + "|" + b + "|" + tone);
                  }};
    {
        auto state = clip_state().lock();
        (*state)->engine.reset();
    }
    auto off = save_clip(host, true);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "Turn on clips in Settings first");
    // The refusal without an engine sends one failure event and one "problem" notice, and clears
    // the saving flag afterwards.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "zarvel-clip-failed");
    EXPECT_EQ(events[0].second, json::Json("Turn on clips in Settings first"));
    EXPECT_EQ(notices, (std::vector<std::string>{"Couldn't save the clip|Turn on clips in Settings first|problem"}));
    EXPECT_FALSE(clip_saving.load());

    // Setting the flag by hand stands for a save in progress; the refusal leaves it set and sends
    // nothing.
    clip_saving = true;  // a save in progress
    auto busy = save_clip(host, true);
    EXPECT_EQ(busy.error(), "A clip is already being saved");
    EXPECT_EQ(events.size(), 1u);  // no event, no notice
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_TRUE(clip_saving.load());
    clip_saving = false;

    {
        auto state = clip_state().lock();
        (*state)->engine = fake_engine(10, 12'000'000us);
        store_video(*(*state)->engine, ten_seconds(), 0, 300, 0);
    }
    auto saved = save_clip(host, true);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->from_key);
    EXPECT_FALSE(saved->has_audio);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "zarvel-clip-saved");
    EXPECT_EQ(events[1].second, to_json(*saved));
    // The notice body is built from clip_duration_text of the saved duration and a middle dot.
    EXPECT_EQ(notices.back(), "Clip saved|The last " + clip_duration_text(saved->duration_ms) + " \u00b7 in your clips|saved");
    EXPECT_TRUE(fs::exists(saved->path));
    EXPECT_EQ(fs::path(saved->path).filename().string(), saved->name);
    {
        // Resets the engine in clip_state() so later tests start without one.
        auto state = clip_state().lock();
        (*state)->engine.reset();
    }
}

}  // namespace
}  // namespace zarvel::clips
