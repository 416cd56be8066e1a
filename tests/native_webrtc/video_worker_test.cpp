// The video sender's rules, and the worker over a scripted capture source with the real H.264 encoder:
// periodic and requested key frames, the age limit, statistics, the preview, idle re-sends and the end.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "desktop/src/native_webrtc/preview.hpp"
#include "desktop/src/native_webrtc/video_worker.hpp"

namespace zarvel::native_webrtc {
namespace {

using namespace std::chrono_literals;

// 1000x1000 within 1280x720 keeps its aspect as 720x720. 1281x721 under a larger limit comes out
// as 1280x720, so it is not scaled up and the odd sizes are brought down to even. A zero side
// passes through as it is, and 3x3 within 1x1 gives 2x2 rather than 1x1.
TEST(NativeVideoRules, OutputSize) {
    const struct {
        std::uint32_t w, h, mw, mh, ow, oh;
    } cases[] = {
        {1920, 1080, 1280, 720, 1280, 720}, {1000, 1000, 1280, 720, 720, 720}, {1281, 721, 3840, 2160, 1280, 720},
        {0, 500, 1280, 720, 0, 500},        {3, 3, 1, 1, 2, 2},               {641, 481, 640, 480, 640, 480},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_native_video_size(c.w, c.h, c.mw, c.mh), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
}

// From 1,000,000 each step adds 12.5%: 1,125,000, then 1,125,000 + 140,625. A rate above the
// target drops straight to it. 500,000 rises by 64,000 to 564,000, more than the 62,500 that 12.5%
// would give. A step near the 32-bit maximum stops at 4294967295. Frame intervals are 1000/fps
// truncated (30 gives 33, 60 gives 16), and 0 fps gives 1000.
TEST(NativeVideoRules, BitRateSteps) {
    std::vector<std::uint32_t> climb;
    std::uint32_t rate = 1000000;
    while (rate != 3000000) climb.push_back(rate = next_native_bitrate(rate, 3000000));
    EXPECT_EQ(climb.front(), 1125000u);
    EXPECT_EQ(climb[1], 1125000u + 140625u);
    EXPECT_EQ(climb.back(), 3000000u);
    EXPECT_EQ(next_native_bitrate(3000000, 800000), 800000u);
    EXPECT_EQ(next_native_bitrate(500000, 3000000), 564000u);
    EXPECT_EQ(next_native_bitrate(4294967000u, 4294967295u), 4294967295u);
    EXPECT_EQ(native_frame_interval_ms(30), 33u);
    EXPECT_EQ(native_frame_interval_ms(60), 16u);
    EXPECT_EQ(native_frame_interval_ms(0), 1000u);
}

// Owns the pixels; a frame's image points into them, and the frame's texture keeps this object
// alive for as long as the frame exists.
struct Picture {
    std::vector<std::uint8_t> bgra;
};

// Frames on demand: the test queues them, the worker takes them.
class ScriptedSource : public NativeVideoSource {
public:
    // Each sequence gets its own pixel pattern so that frames differ. age_ms moves captured_at
    // into the past so the worker's age limit can be tested.
    void push(std::uint64_t sequence, std::uint64_t age_ms = 0) {
        auto pic = std::make_shared<Picture>();
        pic->bgra.assign(320 * 240 * 4, static_cast<std::uint8_t>(sequence * 7));
        for (std::size_t i = 0; i < pic->bgra.size(); i += 4) pic->bgra[i] = static_cast<std::uint8_t>(i / 97 + sequence);
        NativeVideoFrame f;
        f.image = {pic->bgra.data(), 320, 240, 320 * 4};
        f.texture = pic;
        f.copy_ms = 2;
        f.captured_at_ms = unix_time_millis() - age_ms;
        f.sequence = sequence;
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(f));
        ready_.notify_one();
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ready_.notify_all();
    }
    // Waits up to `wait` for a frame, the end, or the closed flag. Queued frames are handed out
    // before the end is reported, so closed is set only once the source has ended and the queue is
    // empty. A timeout with nothing queued returns an empty Take that is not closed.
    Result<Take> take(const std::atomic<bool>& closed, std::chrono::milliseconds wait) override {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, wait, [&] { return !frames_.empty() || ended_ || closed.load(); });
        Take t;
        if (!frames_.empty()) {
            t.frame = std::move(frames_.front());
            frames_.pop_front();
        }
        t.closed = ended_ && !t.frame;
        return t;
    }
    // Public so the test can see that the worker called finish.
    void finish() override { finished = true; }
    std::atomic<bool> finished{false};

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<NativeVideoFrame> frames_;
    bool ended_ = false;
};

struct Sample {
    std::vector<std::uint8_t> bytes;
    std::chrono::nanoseconds duration;
};

// The worker thread writes while the test thread reads, so both sides take the mutex, and the test
// reads only through copy().
struct RecordingTrack : SampleTrack {
    std::mutex mutex;
    std::vector<Sample> samples;
    Status write_sample(std::span<const std::uint8_t> data, std::chrono::nanoseconds d) override {
        std::lock_guard lock(mutex);
        samples.push_back({{data.begin(), data.end()}, d});
        return {};
    }
    std::vector<Sample> copy() {
        std::lock_guard lock(mutex);
        return samples;
    }
};

ScriptedSource* g_source = nullptr;
// The starter hook ignores the transport and returns a wrapper that forwards to g_source, so the
// test keeps ownership of the source; g_source must be set before the worker starts.
std::unique_ptr<NativeVideoSource> give_source(TransportPtr) {
    struct Borrowed : NativeVideoSource {
        Result<Take> take(const std::atomic<bool>& c, std::chrono::milliseconds w) override { return g_source->take(c, w); }
        void finish() override { g_source->finish(); }
    };
    return std::make_unique<Borrowed>();
}

// Polls every 10 ms until `done` holds or the limit passes, then checks once more so that a
// success at the deadline still counts.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(NativeVideoWorker, KeyFramesAgeLimitStatisticsAndEnd) {
    ScriptedSource source;
    g_source = &source;
    set_native_video_source_starter(&give_source);
    auto t = std::make_shared<NativeRtcTransport>();
    auto track = std::make_shared<RecordingTrack>();
    t->video_track = track;
    t->frame_rate = 30;
    // The poll time is set to now before the worker starts; the preview checks below expect size
    // and chunks to be filled.
    t->preview.last_poll_ms.store(unix_time_millis());
    std::thread worker([t] { native_video_worker(t); });

    source.push(0);
    ASSERT_TRUE(eventually([&] { return track->copy().size() == 1; }));
    EXPECT_TRUE(annex_b_has_idr(track->copy()[0].bytes));  // sequence 0 is periodic
    for (std::uint64_t s = 1; s < 5; ++s) source.push(s);
    ASSERT_TRUE(eventually([&] { return track->copy().size() == 5; }));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(annex_b_has_idr(track->copy()[i].bytes)) << i;

    // A frame 91 ms old is dropped while one 60 ms old is sent, so the count goes from 5 to 6 with
    // only frame 6 added.
    source.push(5, 91);  // too old: dropped
    source.push(6, 60);
    ASSERT_TRUE(eventually([&] { return track->copy().size() == 6; }));
    EXPECT_EQ((**t->stats.lock()).dropped_frames, 1u);

    // A request 500 ms or more after the last forced key frame is honoured by the next frame.
    std::this_thread::sleep_for(520ms);
    t->keyframe_requested.store(true);
    source.push(7);
    ASSERT_TRUE(eventually([&] { return track->copy().size() == 7; }));
    EXPECT_TRUE(annex_b_has_idr(track->copy()[6].bytes));
    // A request is cleared once it has been honoured.
    EXPECT_FALSE(t->keyframe_requested.load());
    // One right after it waits, re-armed.
    t->keyframe_requested.store(true);
    source.push(8);
    // At least 8, because an idle re-send may already have added samples.
    ASSERT_TRUE(eventually([&] { return track->copy().size() >= 8; }));
    EXPECT_FALSE(annex_b_has_idr(track->copy()[7].bytes));
    EXPECT_TRUE(eventually([&] { return !t->keyframe_requested.load(); }, 1500ms));  // the idle re-send answers it

    {
        auto s = **t->stats.lock();
        // Frames 0–4 and 6–8 make 8, with frame 5 dropped; last_capture_ms is the copy_ms of 2
        // that push sets.
        EXPECT_EQ(s.encoded_frames, 8u);
        EXPECT_EQ(s.last_capture_ms, 2u);
        EXPECT_GT(s.last_frame_at_ms, 0u);
        EXPECT_EQ(s.last_error, std::nullopt);
    }
    auto size = **t->preview.frame_size.lock();
    EXPECT_EQ(size.width, 320u);
    EXPECT_EQ(size.height, 240u);
    EXPECT_FALSE((*t->preview.chunks.lock())->empty());

    // A still screen: about one key frame of the last picture a second, not counted.
    const std::size_t before = track->copy().size();
    std::this_thread::sleep_for(2200ms);
    const auto after = track->copy();
    EXPECT_GE(after.size() - before, 1u);
    EXPECT_LE(after.size() - before, 3u);
    EXPECT_TRUE(annex_b_has_idr(after.back().bytes));
    EXPECT_EQ((**t->stats.lock()).encoded_frames, 8u);

    // The capture side ends: the worker ends and closes the whole transport.
    source.end();
    // join returns only after the worker has seen the closed Take and left.
    worker.join();
    EXPECT_TRUE(t->closed.load());
    EXPECT_TRUE(source.finished.load());
    // Clears the hook so no later test reaches this stack-allocated source through g_source.
    set_native_video_source_starter(nullptr);
}

}  // namespace
}  // namespace zarvel::native_webrtc
