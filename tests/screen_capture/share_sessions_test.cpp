// Share sessions over a scripted capture step: demand-driven captures, one capture for the requests
// pending, the 1.2 s wait, errors then recovery, the limit of 8 and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "desktop/src/screen_capture/share_sessions.hpp"

namespace zarvel::screen_capture {
namespace {

using namespace std::chrono_literals;

// The test body and the installed capture share this script; its fields are atomic because the
// test changes them while a session's capture, which can run on another thread, reads them.
struct ScriptedCapture {
    std::atomic<int> calls{0};
    std::atomic<int> delay_ms{0};
    std::atomic<bool> failing{false};
};

class ShareSessions : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds its own copy of the shared_ptr, so the script lives as long as the
        // installed capture does. Each call counts itself, sleeps for the delay read at that
        // moment, then either fails with a fixed message or returns a 2x2 frame carrying the id
        // and sequence it was given.
        set_share_capture_for_tests([s = script_](const std::string& id, const ShareFrameOptions&, std::uint64_t n)
                                        -> Result<ShareFrame> {
            ++s->calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms.load()));
            if (s->failing) return fail("Unable to capture selected window: The window no longer exists");
            ShareFrame f;
            f.source_id = id;
            f.width = 2;
            f.height = 2;
            f.sequence = n;
            f.captured_at_ms = 1;
            return f;
        });
    }
    void TearDown() override {
        // Stopping every session the test started keeps later tests under the limit of 8; the
        // result is ignored because the session may already be stopped.
        for (const auto& id : started_) (void)stop_screen_share_session(id);
    }
    std::string start(std::optional<std::uint8_t> rate = std::nullopt) {
        // One window source with the default size box, quality 100, and the given frame rate, or
        // none.
        auto s = start_screen_share_session({{"window:1", "window", std::nullopt, std::nullopt, std::uint8_t{100}}, rate});
        EXPECT_TRUE(s) << (s ? "" : s.error());
        if (!s) return {};
        // The session id comes back in the JSON result; it is recorded so TearDown can stop the
        // session.
        started_.push_back((*s)["sessionId"]);
        return (*s)["sessionId"];
    }
    std::shared_ptr<ScriptedCapture> script_ = std::make_shared<ScriptedCapture>();
    std::vector<std::string> started_;
};

// Starting a session does not capture anything: after 100 ms idle there are still no calls. The
// first request causes exactly one capture, numbered 1, and a session started with no rate runs at
// 30.
TEST_F(ShareSessions, CapturesOnlyOnDemandAndCountsDeliveries) {
    const auto id = start();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(script_->calls, 0);
    auto frame = get_screen_share_session_frame(id);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ((*frame)["sequence"], 1);
    auto stats = screen_share_session_stats(id).value();
    EXPECT_EQ(stats["deliveredFrames"], 1);
    EXPECT_EQ(stats["capturedFrames"], 1);
    EXPECT_EQ(stats["lastError"], nullptr);
    EXPECT_EQ(stats["running"], true);
    EXPECT_EQ(stats["frameRate"], 30);
}

// The first request starts a 300 ms capture. Three requests that arrive 100 ms later do not get
// that frame; they wait for one second capture that answers all three, so the script sees two
// calls and the three replies share one sequence. At 30 per second each frame has about 33 ms, and
// both 300 ms captures overrun it.
TEST_F(ShareSessions, OneSlowCaptureAnswersEveryPendingRequest) {
    const auto id = start();
    script_->delay_ms = 300;
    auto first = std::async(std::launch::async, [&] { return get_screen_share_session_frame(id); });
    std::this_thread::sleep_for(100ms);  // the first capture runs; three more requests wait for the next
    std::vector<std::future<Result<json::Json>>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return get_screen_share_session_frame(id); }));
    ASSERT_TRUE(first.get());
    std::set<std::uint64_t> sequences;
    for (auto& w : waiting) {
        auto f = w.get();
        ASSERT_TRUE(f) << f.error();
        sequences.insert((*f)["sequence"].get<std::uint64_t>());
    }
    // One distinct sequence across the three waiting replies proves they were served by a single
    // frame.
    EXPECT_EQ(sequences.size(), 1u);
    EXPECT_EQ(script_->calls, 2);
    EXPECT_EQ(screen_share_session_stats(id).value()["missedDeadlines"], 2);  // 300 ms > 33 ms, twice
}

// The capture takes 1600 ms, but the request gives up between 1150 and 1500 ms with "not ready"
// while the capture continues. The delay is read when a capture starts, so setting it to 0 does
// not shorten the running one; it ends about 1.6 s after t0, and the 600 ms sleep after a roughly
// 1.2 s wait takes the clock past that point, so the next request succeeds.
TEST_F(ShareSessions, WaitEndsAfterOneAndAHalfSecondsAtMost) {
    const auto id = start();
    script_->delay_ms = 1600;
    const auto t0 = std::chrono::steady_clock::now();
    auto none = get_screen_share_session_frame(id);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No Zarvel share frame is ready yet");
    EXPECT_GE(waited, 1150ms);
    EXPECT_LT(waited, 1500ms);
    script_->delay_ms = 0;
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(get_screen_share_session_frame(id));
}

// A failing capture hands its message both to the requester and to the lastError stat; the next
// successful capture resets lastError to null.
TEST_F(ShareSessions, FailedCaptureIsReportedOnceThenRecovers) {
    const auto id = start();
    ASSERT_TRUE(get_screen_share_session_frame(id));
    script_->failing = true;
    auto failed = get_screen_share_session_frame(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Unable to capture selected window: The window no longer exists");
    auto stats = screen_share_session_stats(id).value();
    EXPECT_EQ(stats["lastError"], "Unable to capture selected window: The window no longer exists");
    script_->failing = false;
    auto again = get_screen_share_session_frame(id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(screen_share_session_stats(id).value()["lastError"], nullptr);
}

// Eight sessions asking for 60 are accepted but run at 30, and a ninth is refused whatever its
// rate. A stopped session answers "no longer running" to both stats and frames, and stopping frees
// its slot. A rate of 1 rises to 5, quality defaults to 72, and stopping an unknown id still
// succeeds.
TEST_F(ShareSessions, AtMostEightAndStop) {
    for (int i = 0; i < 8; ++i) start(std::uint8_t{60});
    auto ninth = start_screen_share_session({{"window:1", "window", std::nullopt, std::nullopt, std::nullopt}, 1});
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(), "Too many active Zarvel share sessions (8 max)");
    EXPECT_EQ(screen_share_session_stats(started_[0]).value()["frameRate"], 30);
    ASSERT_TRUE(stop_screen_share_session(started_[0]));
    EXPECT_EQ(screen_share_session_stats(started_[0]).error(), "Zarvel share session is no longer running");
    EXPECT_EQ(get_screen_share_session_frame(started_[0]).error(), "Zarvel share session is no longer running");
    auto again = start_screen_share_session({{"window:1", "window", std::nullopt, std::nullopt, std::nullopt}, 1});
    ASSERT_TRUE(again);
    started_.push_back((*again)["sessionId"]);
    EXPECT_EQ((*again)["frameRate"], 5);
    EXPECT_EQ((*again)["jpegQuality"], 72);
    EXPECT_TRUE(stop_screen_share_session("no-such-session"));
}

}  // namespace
}  // namespace zarvel::screen_capture
