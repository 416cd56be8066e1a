/*
 * Checks the clip engine at three levels: the pure rules it uses (refusing settings, fitting the
 * picture into the box, spacing key-frame requests, splitting encoder output into samples,
 * trimming the ring), the engine's threads driven by scripted media, and one run with the real
 * software encoder. The scripted media is an EngineMedia whose capture, encoder and audio
 * callbacks read and update one shared Script, so a test can make any step fail or shape what the
 * encoder returns. Each run test starts an engine with create_clip_engine_with, lets its threads
 * run, then stops or drops it and reads the shared ring through its lock, which yields nothing
 * once the ring is poisoned.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "desktop/src/clip_engine/clip_engine.hpp"
#include "desktop/src/clip_engine/engine_media.hpp"
#include "desktop/src/win_capture/capture_session.hpp"
#include "desktop/src/mf_h264/annex_b.hpp"
#include "tests/mf_h264/h264_decode.hpp"

namespace zarvel::clip_engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds settings for source "screen:1" with the boolean field false; every argument left out
// takes a working default, so a test changes only the value it is checking.
ClipEngineSettings settings(std::uint32_t seconds = 10, std::uint8_t fps = 30, std::uint32_t w = 1280,
                            std::uint32_t h = 720, std::uint32_t bitrate = 4'000'000) {
    return ClipEngineSettings{"screen:1", seconds, w, h, bitrate, false, fps};
}

// ---- Rules

TEST(ClipEngineRules, SettingsWithoutLengthRateOrSizeAreRefused) {
    // Each entry breaks exactly one value: length 0, rate 0, box width 1, box height 1, so a box
    // dimension of 1 is refused just like a zero length or rate.
    const std::vector<ClipEngineSettings> refused = {settings(0), settings(10, 0), settings(10, 30, 1, 720),
                                                     settings(10, 30, 1280, 1)};
    for (const auto& s : refused) {
        auto e = create_clip_engine_with(s, EngineMedia{});
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error(), "Clip settings need a length, a frame rate and a size");
    }
}

// Scaling keeps the aspect ratio, rounds down to even sizes and never upscales: 1920x1200 into
// 1280x720 scales by 720/1200 to 1152x720; 3440x1440 into 1920x1080 gives 803.7, which becomes
// 804; 1920x1080 into a larger box stays 1920x1080; 1025x769 becomes 1024x768; a zero width is
// returned unchanged; 800x2 scaled by half would give a height of 1, which is kept at 2.
TEST(ClipEngineRules, PictureSizeFitsTheBoxEvenAndNeverLarger) {
    struct Case {
        std::uint32_t w, h, bw, bh, ow, oh;
    };
    const std::vector<Case> cases = {
        {1920, 1200, 1280, 720, 1152, 720}, {2560, 1080, 1280, 720, 1280, 540}, {1366, 768, 1280, 720, 1280, 720},
        {3440, 1440, 1920, 1080, 1920, 804}, {1920, 1080, 2560, 1440, 1920, 1080}, {0, 1080, 1280, 720, 0, 1080},
        {1025, 769, 4000, 4000, 1024, 768}, {3, 5, 2, 2, 2, 2}, {800, 2, 400, 400, 400, 2},
    };
    for (const auto& c : cases) {
        const auto s = clip_picture_size(c.w, c.h, c.bw, c.bh);
        EXPECT_EQ(s.width, c.ow) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.oh) << c.w << "x" << c.h;
    }
}

TEST(ClipEngineRules, KeyFrameRequestsAreSpaced) {
    KeyFrameRequests k;
    EXPECT_TRUE(k.decide(0));         // the first frame always asks
    EXPECT_FALSE(k.decide(400'000));  // within 0.5 s of the last request
    EXPECT_TRUE(k.decide(500'000));   // no IDR came: ask again, 0.5 s later
    k.last_idr = 600'000;
    EXPECT_FALSE(k.decide(1'500'000));  // the IDR is younger than 1 s
    EXPECT_TRUE(k.decide(1'600'000));
    EXPECT_FALSE(k.decide(2'000'000));
}

// Joins NAL units into an Annex B stream, putting a 4-byte start code 0 0 0 1 before each one,
// which is the form the encoder hands back.
Bytes annex(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The access unit delimiter (type 9) is dropped, the SPS (0x67) and PPS (0x68) are lifted out of
// the sample, and an IDR slice (0x65) marks the sample as a key frame; what is left gets a 4-byte
// big-endian length in front of it.
TEST(ClipEngineRules, AccessUnitsBecomeLengthPrefixedSamplesWithoutParameterSets) {
    const SplitSample s = split_access_unit(annex({{0x09, 0xF0}, {0x67, 1, 2}, {0x68, 3}, {0x65, 4, 5, 6}}));
    EXPECT_TRUE(s.keyframe);
    EXPECT_EQ(*s.data, (Bytes{0, 0, 0, 4, 0x65, 4, 5, 6}));
    EXPECT_EQ(s.sps, (Bytes{0x67, 1, 2}));
    EXPECT_EQ(s.pps, (Bytes{0x68, 3}));
    // two slices, a later SPS replacing an earlier one, no IDR
    const SplitSample p = split_access_unit(annex({{0x67, 1}, {0x41, 7}, {0x67, 2}, {0x41, 8, 0}}));
    EXPECT_FALSE(p.keyframe);
    EXPECT_EQ(p.sps, (Bytes{0x67, 2}));
    EXPECT_FALSE(p.pps.has_value());
    EXPECT_EQ(*p.data, (Bytes{0, 0, 0, 2, 0x41, 7, 0, 0, 0, 2, 0x41, 8}));  // trailing zero removed
}

// Makes a sample of the given size filled with 0x41 bytes in a shared const buffer, with no
// parameter sets attached.
SplitSample sample(bool key, std::size_t bytes) {
    SplitSample s;
    s.data = std::make_shared<const Bytes>(bytes, 0x41);
    s.keyframe = key;
    return s;
}

// With a window of 2 s, the loop stores a key frame at 0.25, 1.25, 2.25, 3.25 and 4.25 s; the
// budget of 1,000,000 bytes is far above the 2,000 bytes stored, so only the window trims here.
TEST(ClipEngineRules, RingStartsAtAKeyFrameAndTrimsByWindowAndBudget) {
    ClipRing ring;
    const std::int64_t window = 2'000'000;
    const std::uint64_t budget = 1'000'000;
    // output before the first key frame is not stored, but its SPS counts
    SplitSample early = sample(false, 10);
    early.sps = Bytes{0x67, 9};
    store_video_sample(ring, early, 0, 0, window, budget);
    EXPECT_TRUE(ring.video.empty());
    EXPECT_EQ(ring.sps, (Bytes{0x67, 9}));
    // key frames every second, 100-byte pictures every 250 ms, for 5 s
    for (std::int64_t t = 250'000; t <= 5'000'000; t += 250'000)
        store_video_sample(ring, sample(t % 1'000'000 == 250'000, 100), t, t, window, budget);
    // newest key frame at or before 5.0 - 2.0 s is the one at 2.25 s
    ASSERT_FALSE(ring.video.empty());
    // The front is a key frame, so a clip can always be decoded from the first stored sample.
    EXPECT_TRUE(ring.video.front().keyframe);
    EXPECT_EQ(ring.video.front().micros, 2'250'000);
    // video_bytes must track the payload bytes that are stored, including after trimming.
    EXPECT_EQ(ring.video_bytes, 100u * ring.video.size());

    // budget: whole groups leave from the front, the last group stays even when too large
    ClipRing small;
    // Each group is a 400-byte key frame followed by a 300-byte picture, 700 bytes in all, so two
    // groups (1,400 bytes) already exceed the budget of 1,000, while the 1,000,000,000 window
    // never trims.
    for (int g = 0; g < 3; ++g) {
        store_video_sample(small, sample(true, 400), g * 10, g * 10, 1'000'000'000, 1000);
        store_video_sample(small, sample(false, 300), g * 10 + 1, g * 10 + 1, 1'000'000'000, 1000);
    }
    // Only the newest group, starting at 20, is left.
    EXPECT_EQ(small.video.size(), 2u);
    EXPECT_EQ(small.video.front().micros, 20);
    EXPECT_EQ(small.video_bytes, 700u);
    // Adding 5,000 bytes makes the group 5,700 bytes, still above the budget, but trimming never
    // takes away the group being written.
    store_video_sample(small, sample(false, 5000), 25, 25, 1'000'000'000, 1000);
    EXPECT_EQ(small.video.size(), 3u);  // one group larger than the budget stays
}

// Audio blocks are not trimmed as they arrive: they are dropped in the same step that stores a
// video sample. Each block here holds 48,000 stereo frames at 48 kHz, so it lasts 1 s.
TEST(ClipEngineRules, OldAudioLeavesWithTheNextVideoSample) {
    ClipRing ring;
    ring.sample_rate = 48000;
    ring.audio.push_back({std::vector<std::int16_t>(48000 * 2), 0});          // 0 .. 1 s
    ring.audio.push_back({std::vector<std::int16_t>(48000 * 2), 4'000'000});  // 4 .. 5 s
    store_video_sample(ring, sample(true, 10), 8'000'000, 8'000'000, 5'000'000, 1'000'000);
    // cut = min(8 - 5, 8) = 3 s: the block ending at 1 s ends before 2.5 s and goes; the other stays
    ASSERT_EQ(ring.audio.size(), 1u);
    // The block from 4 to 5 s ends after the cut and stays.
    EXPECT_EQ(ring.audio.front().micros, 4'000'000);
}

// ---- The engine with scripted media

struct Script {
    // Guards frames_sent, encodes and key_requests, which the capture and encoder callbacks update
    // from the engine's threads while the test reads them.
    std::mutex mutex;
    int frames_sent = 0;
    int encodes = 0;
    std::vector<bool> key_requests;
    bool capture_returns_when_done = false;  // end cleanly without being asked
    // Each error that is set makes its step fail with exactly that text.
    std::optional<std::string> device_error, open_error, encode_error, capture_error;
    // The number of frames the capture callback sends before it either returns or idles until it
    // is told to stop.
    int frames = 5;
    std::chrono::milliseconds gap = 30ms;
    // per encode call: what the encoder gives back
    std::function<std::vector<mf_h264::AccessUnit>(int call)> output;
};

// Every callback captures the shared Script, so the test keeps control of it and can read it after
// the engine has been stopped or dropped.
EngineMedia scripted(const std::shared_ptr<Script>& script) {
    EngineMedia m;
    // Returns the scripted error, or else a shared int as the device reference.
    m.create_device = [script]() -> Result<CaptureDeviceRef> {
        if (script->device_error) return fail(*script->device_error);
        return std::make_shared<int>(1);
    };
    // Sends the same 64x48 grey picture (a stride of 256 = 64 x 4 bytes) with a rising frame
    // number, counting each frame and pausing by gap, and stops early once stop() is true.
    m.run_capture = [script](const CaptureDeviceRef&, const std::string&, std::uint8_t,
                             const std::function<bool()>& stop,
                             const std::function<void(win_capture::CapturedFrame)>& sink) -> Status {
        if (script->capture_error) return fail(*script->capture_error);
        auto px = std::make_shared<win_capture::FrameBuffer>(
            win_capture::FrameBuffer{64, 48, 256, std::vector<std::uint8_t>(64 * 48 * 4, 0x80)});
        for (int i = 0; i < script->frames && !stop(); ++i) {
            sink(win_capture::CapturedFrame{px, 0, 0, static_cast<std::uint64_t>(i)});
            {
                std::lock_guard l(script->mutex);
                ++script->frames_sent;
            }
            std::this_thread::sleep_for(script->gap);
        }
        // After the last frame the callback waits for stop unless it is set to return at once, so
        // the engine stays alive on an idle screen.
        if (script->capture_returns_when_done) return {};
        while (!stop()) std::this_thread::sleep_for(5ms);
        return {};
    };
    // Reports an output size of 32x24, which is the size the ring must then carry, and records the
    // key flag before any failure so key_requests also covers the call that failed.
    struct Enc final : ClipEncoder {
        std::shared_ptr<Script> s;
        std::uint32_t output_width() const override { return 32; }
        std::uint32_t output_height() const override { return 24; }
        Result<std::vector<mf_h264::AccessUnit>> encode(const ClipPicture&, bool key) override {
            std::lock_guard l(s->mutex);
            s->key_requests.push_back(key);
            if (s->encode_error) return fail(*s->encode_error);
            const int call = s->encodes++;
            if (s->output) return s->output(call);
            // By default, call 0 returns SPS, PPS and an IDR slice, and later calls return SPS,
            // PPS and a non-IDR slice (0x41).
            return std::vector<mf_h264::AccessUnit>{annex({{0x67, 1}, {0x68, 2}, {static_cast<std::uint8_t>(call == 0 ? 0x65 : 0x41), 9}})};
        }
    };
    // Checks that the engine opens the encoder for recording with the captured width of 64.
    m.open_encoder = [script](const CaptureDeviceRef&, const mf_h264::H264EncoderConfig& c)
        -> Result<std::unique_ptr<ClipEncoder>> {
        EXPECT_TRUE(c.recording);
        EXPECT_EQ(c.source_width, 64u);
        if (script->open_error) return fail(*script->open_error);
        auto e = std::make_unique<Enc>();
        e->s = script;
        return std::unique_ptr<ClipEncoder>(std::move(e));
    };
    // Sound always fails here, so the sound test can check that video carries on without it.
    m.run_audio = [](std::uint32_t, std::chrono::steady_clock::time_point, StopFlag, SharedRing) -> Status {
        return fail("no sound here");
    };
    return m;
}

// Waits until the engine's stop flag is set (the video thread ended) or the time is up.
bool wait_stopped(const ClipEngine& e, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!e.stop->load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Device and capture errors reach the ring word for word, while encoder errors are wrapped in a
// sentence saying whether the encoder couldn't start or stopped.
TEST(ClipEngineRun, FailuresOfTheVideoThreadBecomeTheRingsFailure) {
    struct Case {
        const char* what;
        std::function<void(Script&)> set;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"device", [](Script& s) { s.device_error = "D3D11CreateDevice failed: no"; }, "D3D11CreateDevice failed: no"},
        {"session", [](Script& s) { s.capture_error = "Selected monitor is no longer available"; },
         "Selected monitor is no longer available"},
        {"open", [](Script& s) { s.open_error = "bad size"; }, "The video encoder couldn't start: bad size"},
        {"encode", [](Script& s) { s.encode_error = "broken"; }, "The video encoder stopped: broken"},
        // a capture that ends by itself is a failure, so that the owner restarts the engine
        {"clean end", [](Script& s) { s.capture_returns_when_done = true; }, "Screen capture ended"},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<Script>();
        c.set(*script);
        auto e = create_clip_engine_with(settings(), scripted(script));
        ASSERT_TRUE(e.has_value());
        // The threads are joined before the failure is read, so whatever the video thread wrote
        // before it ended is visible.
        ASSERT_TRUE(wait_stopped(*e)) << c.what;
        for (auto& t : e->threads) t.join();
        e->threads.clear();
        EXPECT_EQ(clip_engine_failure(*e), std::optional<std::string>(c.failure)) << c.what;
    }
}

// A recording is put into the engine's recording slot by hand; its thread waits for its own stop
// flag and then notes whether the engine's stop flag was already set, which shows the order that
// stop_clip_engine uses.
TEST(ClipEngineRun, StoppedByItsOwnerRecordsNoFailureAndWaitsForTheRecordingFirst) {
    auto script = std::make_shared<Script>();
    script->frames = 3;
    auto e = create_clip_engine_with(settings(), scripted(script));
    ASSERT_TRUE(e.has_value());
    std::this_thread::sleep_for(200ms);
    auto ring = e->ring;
    auto rec_stop = std::make_shared<std::atomic<bool>>(false);
    auto engine_stop = e->stop;
    std::atomic<bool> engine_stopped_before_recording{false};
    {
        // lock() gives an empty optional when the slot is poisoned, so the test has to check it
        // before writing.
        auto slot = e->recording->lock();
        ASSERT_TRUE(slot.has_value());
        **slot = RecordingHandle{std::thread([rec_stop, engine_stop, &engine_stopped_before_recording] {
                                     while (!rec_stop->load()) std::this_thread::sleep_for(2ms);
                                     engine_stopped_before_recording = engine_stop->load();
                                 }),
                                 rec_stop, std::chrono::steady_clock::now()};
    }
    // Blocks until the engine is stopped; the ring is kept by its own shared pointer, so it can
    // still be read afterwards.
    stop_clip_engine(std::move(*e));
    EXPECT_FALSE(engine_stopped_before_recording.load());
    auto r = ring->lock();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->failure, std::nullopt);
    // The ring takes its size from the encoder's output size, 32x24, and not from the 64x48
    // frames.
    EXPECT_EQ((*r)->width, 32u);
    EXPECT_EQ((*r)->height, 24u);
    ASSERT_EQ((*r)->video.size(), 3u);
    EXPECT_TRUE((*r)->video.front().keyframe);
    EXPECT_EQ((*r)->sps, (Bytes{0x67, 1}));
    // 3 frames 30 ms apart: the first asks for a key frame, the next two are within 0.5 s
    EXPECT_EQ(script->key_requests, (std::vector<bool>{true, false, false}));
}

// The output script covers the cases one at a time: call 0 is a slice before any key frame, call 1
// returns nothing, call 2 returns an empty unit, an IDR and a slice, and call 3 and later return
// one slice each.
TEST(ClipEngineRun, OutputBeforeTheFirstKeyFrameAndEmptyOutputsAreHandled) {
    auto script = std::make_shared<Script>();
    script->frames = 4;
    script->gap = 60ms;
    script->output = [](int call) -> std::vector<mf_h264::AccessUnit> {
        switch (call) {
            case 0: return {annex({{0x67, 5}, {0x41, 1}})};  // before any key frame: dropped, SPS kept
            case 1: return {};                                 // held back: consumes no time
            case 2: return {Bytes{}, annex({{0x65, 2}}), annex({{0x41, 3}})};  // empty one skipped
            default: return {annex({{0x41, 4}})};
        }
    };
    auto e = create_clip_engine_with(settings(), scripted(script));
    ASSERT_TRUE(e.has_value());
    // Four frames 60 ms apart are all sent within 400 ms, so every scripted output is seen before
    // the stop.
    std::this_thread::sleep_for(400ms);
    auto ring = e->ring;
    stop_clip_engine(std::move(*e));
    auto r = ring->lock();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->sps, (Bytes{0x67, 5}));
    // The three stored samples are the IDR and slice of call 2 and the slice of call 3; the empty
    // unit and the dropped output add nothing.
    ASSERT_EQ((*r)->video.size(), 3u);
    EXPECT_TRUE((*r)->video[0].keyframe);
    // pending capture times: frame 0 taken by the dropped output, frames 1 and 2 by the two of call 2
    EXPECT_LT((*r)->video[0].micros, (*r)->video[1].micros);
    EXPECT_LE((*r)->video[1].micros, (*r)->video[2].micros);
}

// A poisoned ring cannot be locked, so the video thread discards what it encodes and the readers
// report no failure and 0 ms buffered, while the engine keeps running until it is stopped.
TEST(ClipEngineRun, PoisonedRingDropsSamplesAndReadersGetNothing) {
    auto script = std::make_shared<Script>();
    script->frames = 50;
    script->gap = 10ms;
    auto e = create_clip_engine_with(settings(), scripted(script));
    ASSERT_TRUE(e.has_value());
    e->ring->poison();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(clip_engine_failure(*e), std::nullopt);
    EXPECT_EQ(clip_engine_buffered_ms(*e), 0u);
    stop_clip_engine(std::move(*e));
}

// The engine is dropped while a recording sits in its slot; the recording thread keeps waiting on
// its own flag, so the test stops it itself and gives it up to 2 s to finish.
TEST(ClipEngineRun, ReleasingWithARecordingLeavesTheRecordingRunning) {
    auto script = std::make_shared<Script>();
    auto rec_stop = std::make_shared<std::atomic<bool>>(false);
    auto rec_done = std::make_shared<std::atomic<bool>>(false);
    {
        auto e = create_clip_engine_with(settings(), scripted(script));
        ASSERT_TRUE(e.has_value());
        auto slot = e->recording->lock();
        ASSERT_TRUE(slot.has_value());
        **slot = RecordingHandle{std::thread([rec_stop, rec_done] {
                                     while (!rec_stop->load()) std::this_thread::sleep_for(2ms);
                                     rec_done->store(true);
                                 }),
                                 rec_stop, std::chrono::steady_clock::now()};
    }  // dropped: no terminate, and the recording is not told to stop
    EXPECT_FALSE(rec_stop->load());
    rec_stop->store(true);
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!rec_done->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(rec_done->load());
}

// 1,000 frames would keep capture busy for 30 s, so returning in under 500 ms shows that dropping
// the engine only sets the stop flag and does not wait for the threads.
TEST(ClipEngineRun, ReleasingWithoutStopReturnsAtOnceAndTheThreadsEnd) {
    auto script = std::make_shared<Script>();
    script->frames = 1000;
    // Held weakly so that the test's copy does not keep the ring alive; its expiry shows that
    // every thread holding it has ended.
    std::weak_ptr<Poisonable<ClipRing>> ring;
    StopFlag stop;
    const auto begin = std::chrono::steady_clock::now();
    {
        auto e = create_clip_engine_with(settings(), scripted(script));
        ASSERT_TRUE(e.has_value());
        ring = e->ring;
        stop = e->stop;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_TRUE(stop->load());
    // the threads hold the ring until they end
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!ring.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ring.expired());
}

// With sound on, the engine runs two threads; the scripted sound fails, which leaves the rate at 0
// and records no failure, and the stop flag stays clear, so video goes on.
TEST(ClipEngineRun, FailedSoundLeavesRateZeroAndVideoGoingOn) {
    auto script = std::make_shared<Script>();
    auto s = settings();
    s.audio = true;
    auto e = create_clip_engine_with(s, scripted(script));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->threads.size(), 2u);
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(e->stop->load());
    {
        auto r = e->ring->lock();
        EXPECT_EQ((*r)->sample_rate, 0u);
        EXPECT_EQ((*r)->failure, std::nullopt);
    }
    stop_clip_engine(std::move(*e));
}

// ---- A real encoder

TEST(ClipEngineRun, RealEncoderFillsARingThatStartsAtAKeyFrame) {
    // Disables the hardware encoder for this process so that the software encoder runs; it is
    // unset again after the engine is stopped.
    setenv("ZARVEL_DISABLE_HW_ENCODER", "1", 1);
    auto media = system_engine_media();
    // No display here: a device record without a render node (the software encoder) stands in.
    media.create_device = []() -> Result<CaptureDeviceRef> { return std::make_shared<win_capture::CaptureDevice>(); };
    std::atomic<int> sent{0};
    // Sends a 320x200 test picture that changes with each frame number (a stride of 1280 = 320 x
    // 4), at the requested rate: 1000 / 20 = 50 ms apart.
    media.run_capture = [&sent](const CaptureDeviceRef&, const std::string&, std::uint8_t fps,
                                const std::function<bool()>& stop,
                                const std::function<void(win_capture::CapturedFrame)>& sink) -> Status {
        for (int n = 0; !stop(); ++n) {
            auto px = std::make_shared<win_capture::FrameBuffer>(
                win_capture::FrameBuffer{320, 200, 1280, test::test_picture(320, 200, n)});
            sink(win_capture::CapturedFrame{px, 0, 0, static_cast<std::uint64_t>(n)});
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
        }
        return {};
    };
    // A 1 s window, a 160x160 box, 500 kbit/s and 20 fps: 320x200 scales by 160/320 to 160x100.
    auto e = create_clip_engine_with(ClipEngineSettings{"screen:1", 1, 160, 160, 500'000, false, 20}, media);
    ASSERT_TRUE(e.has_value());
    std::this_thread::sleep_for(2500ms);
    EXPECT_GE(clip_engine_buffered_ms(*e), 1000u);  // at least the window once it ran that long
    auto ring = e->ring;
    stop_clip_engine(std::move(*e));
    unsetenv("ZARVEL_DISABLE_HW_ENCODER");
    auto r = ring->lock();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->failure, std::nullopt);
    EXPECT_EQ((*r)->width, 160u);
    EXPECT_EQ((*r)->height, 100u);
    ASSERT_GE((*r)->video.size(), 10u);
    EXPECT_TRUE((*r)->video.front().keyframe);
    EXPECT_GE((*r)->video.front().micros, 0);
    ASSERT_FALSE((*r)->sps.empty());
    ASSERT_FALSE((*r)->pps.empty());
    // The low five bits of the first byte are the NAL type, 7 for an SPS, and the next byte is the
    // profile.
    EXPECT_EQ((*r)->sps[0] & 0x1F, 7);
    EXPECT_EQ((*r)->sps[1], 100);  // High profile
    // the ring decodes: SPS, PPS and the samples back in Annex B form
    std::vector<std::vector<std::uint8_t>> units;
    std::int64_t last = -1;
    for (const auto& s : (*r)->video) {
        EXPECT_GE(s.micros, last);
        last = s.micros;
        Bytes unit;
        if (units.empty()) {
            for (const auto* ps : {&(*r)->sps, &(*r)->pps}) {
                unit.insert(unit.end(), {0, 0, 0, 1});
                unit.insert(unit.end(), ps->begin(), ps->end());
            }
        }
        const Bytes slice = mf_h264::to_annex_b(*s.data);
        unit.insert(unit.end(), slice.begin(), slice.end());
        units.push_back(std::move(unit));
    }
    const auto report = test::decode_h264(units);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.pictures.size(), (*r)->video.size());
}

}  // namespace
}  // namespace zarvel::clip_engine
