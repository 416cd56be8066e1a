// The command bodies over a scripted peer: what each failure leaves behind, the candidate queue, the
// state handler, receiver feedback, statistics and status.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "desktop/src/native_webrtc/commands.hpp"
#include "desktop/src/native_webrtc/setup.hpp"

namespace zarvel::native_webrtc {
namespace {

// Each non-empty field makes the matching FakePeer method fail with that text; an empty field
// means success.
struct Script {
    std::string fail_offer = {}, fail_answer = {}, fail_local = {}, fail_remote = {}, fail_video = {}, fail_close = {};
};

struct FakePeer;
// make_fake is installed as a plain function pointer and cannot capture, so the script and the
// peers it makes live in globals, cleared in SetUp.
std::mutex g_mutex;
Script g_script;
std::vector<std::shared_ptr<FakePeer>> g_peers;

// Accepts and drops every sample.
struct FakeTrack : SampleTrack {
    Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override { return {}; }
};

struct FakePeer : Peer {
    explicit FakePeer(PeerHandlers h) : handlers(std::move(h)) {}
    PeerHandlers handlers;
    PeerOptions options;
    // Atomic because a transport ending on failure closes its peer later, and the state test polls
    // this count until that happens.
    std::atomic<int> closes{0};
    std::vector<std::string> remote_candidates;
    // Set by a successful set_remote_description; add_ice_candidate refuses until then, giving the
    // error the AddCandidate test expects.
    bool remote = false;

    // Turns a script field into a Status: empty is success, anything else a failure carrying that
    // text.
    static Status maybe(const std::string& error) { return error.empty() ? Status{} : fail(error); }
    Result<std::shared_ptr<SampleTrack>> add_track(TrackKind kind) override {
        // Only video tracks can be scripted to fail; audio always succeeds.
        if (kind == TrackKind::video && !g_script.fail_video.empty()) return fail(g_script.fail_video);
        return std::shared_ptr<SampleTrack>(std::make_shared<FakeTrack>());
    }
    Result<SessionDescription> create_offer() override {
        if (auto s = maybe(g_script.fail_offer); !s) return fail(s.error());
        // The same text as kOfferSdp, which the offer test expects back unchanged in
        // localDescription.
        return SessionDescription{SdpType::offer, "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"};
    }
    Result<SessionDescription> create_answer() override {
        if (auto s = maybe(g_script.fail_answer); !s) return fail(s.error());
        return SessionDescription{SdpType::answer, "v=0\r\no=- 2 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"};
    }
    Status set_local_description(const SessionDescription&) override { return maybe(g_script.fail_local); }
    Status set_remote_description(const SessionDescription&) override {
        if (auto s = maybe(g_script.fail_remote); !s) return s;
        remote = true;
        return {};
    }
    // Stores the candidate text as received, so a test can see what was removed from it on the way
    // in.
    Status add_ice_candidate(std::string_view a, std::optional<std::uint16_t>) override {
        if (!remote) return fail("remote description is not set");
        remote_candidates.emplace_back(a);
        return {};
    }
    // In seconds; the stats test expects rttMs 31, which 0.0311 gives in whole milliseconds.
    Result<std::vector<double>> round_trip_times() override { return std::vector<double>{0.0424, 0.0311}; }
    // Counted before the scripted failure, so a failed close still counts as one.
    Status close() override {
        ++closes;
        return maybe(g_script.fail_close);
    }
};

// Keeps each peer with its options and handlers, so tests can read the relays and fire candidate,
// state and feedback events by hand.
Result<std::shared_ptr<Peer>> make_fake(const PeerOptions& options, PeerHandlers handlers) {
    auto p = std::make_shared<FakePeer>(std::move(handlers));
    p->options = options;
    std::lock_guard lock(g_mutex);
    g_peers.push_back(p);
    return std::shared_ptr<Peer>(p);
}

// Also usable as a remote offer or answer, since it begins with v=0.
const char* kOfferSdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

class NativeRtcCommands : public ::testing::Test {
protected:
    // Called again inside the failure loop so each case starts from an empty registry, script and
    // peer list.
    void SetUp() override {
        reset_native_registry_for_tests();
        set_peer_factory(&make_fake);
        g_script = {};
        g_peers.clear();
    }
    // Puts back a null factory so nothing later builds through make_fake.
    void TearDown() override {
        reset_native_registry_for_tests();
        set_peer_factory(nullptr);
    }
    // One TURN server by default; a STUN-only list is refused before any peer is built.
    static ZarvelNativeRtcCreateRequest request(std::string call = "call") {
        ZarvelNativeRtcCreateRequest r;
        r.call_id = std::move(call);
        r.ice_servers = {{{"turn:127.0.0.1:3478"}, "u", "p"}};
        return r;
    }
    static std::size_t registered() { return *count_native_transports(""); }
    // Creates an offer from the default request and returns its transport id; a failed offer fails
    // the test here.
    static std::string offer_id() {
        auto reply = native_rtc_create_offer(request());
        EXPECT_TRUE(reply) << reply.error();
        return (*reply)["transportId"].get<std::string>();
    }
};

TEST_F(NativeRtcCommands, OffersWithTheSameCallAreTwoTransports) {
    auto a = native_rtc_create_offer(request());
    auto b = native_rtc_create_offer(request());
    ASSERT_TRUE(a && b);
    // Transports are keyed by a fresh id rather than the call id, so two offers for one call both
    // register.
    EXPECT_NE((*a)["transportId"], (*b)["transportId"]);
    EXPECT_EQ((*a)["transportId"].get<std::string>().size(), 36u);
    EXPECT_EQ((*a)["localDescription"]["type"], "offer");
    EXPECT_EQ((*a)["localDescription"]["sdp"], kOfferSdp);
    EXPECT_EQ((*a)["state"], "new");
    EXPECT_EQ(registered(), 2u);
    ASSERT_EQ(g_peers.size(), 2u);
    ASSERT_EQ(g_peers[0]->options.relays.size(), 1u);
    EXPECT_EQ(g_peers[0]->options.relays[0].url, "turn:127.0.0.1:3478");
}

TEST_F(NativeRtcCommands, FailuresAndWhatRemains) {
    const struct {
        Script script;
        bool answer;
        std::string error;
        bool peer_made;
    } cases[] = {
        {{.fail_offer = "boom"}, false, "Unable to create native RTC offer: boom", true},
        {{.fail_local = "boom"}, false, "Unable to set native RTC local offer: boom", true},
        {{.fail_remote = "boom"}, true, "Unable to set native RTC remote offer: boom", true},
        {{.fail_answer = "boom"}, true, "Unable to create native RTC answer: boom", true},
        {{.fail_local = "boom"}, true, "Unable to set native RTC local answer: boom", true},
    };
    for (const auto& c : cases) {
        SetUp();
        g_script = c.script;
        // The answer path gets kOfferSdp as its remote offer.
        auto r = c.answer ? native_rtc_create_answer({request(), {"offer", kOfferSdp}}) : native_rtc_create_offer(request());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Each failure after the peer exists closes it exactly once and leaves nothing registered.
        EXPECT_EQ(registered(), 0u) << c.error;
        ASSERT_EQ(g_peers.size(), 1u);
        EXPECT_EQ(g_peers[0]->closes.load(), 1) << c.error;
    }
}

TEST_F(NativeRtcCommands, RefusedBeforeAnythingIsBuilt) {
    // SDP types match case-sensitively, and all three refusals here come before the factory runs.
    auto upper = native_rtc_create_answer({request(), {"Offer", kOfferSdp}});
    EXPECT_EQ(upper.error(), "Unsupported native RTC SDP type");
    auto junk = native_rtc_create_answer({request(), {"offer", "junk"}});
    EXPECT_EQ(junk.error(), "Invalid native RTC offer SDP: the description does not begin with v=0");
    auto no_relay = request();
    no_relay.ice_servers = {{{"stun:127.0.0.1"}, "u", "p"}};
    EXPECT_EQ(native_rtc_create_offer(no_relay).error(), "Couldn't reach Zarvel's call relay. Try again in a moment.");
    EXPECT_TRUE(g_peers.empty());
    EXPECT_EQ(registered(), 0u);

    // The video failure comes after the peer is made, so that peer is closed once and not
    // registered.
    g_script.fail_video = "no payloader";
    auto video = request();
    video.source_id = "screen:0";
    video.kind = "screen";
    EXPECT_EQ(native_rtc_create_offer(video).error(), "Unable to attach native RTC video track: no payloader");
    EXPECT_EQ(registered(), 0u);
    ASSERT_EQ(g_peers.size(), 1u);
    EXPECT_EQ(g_peers[0]->closes.load(), 1);
}

TEST_F(NativeRtcCommands, TracksFollowTheRequest) {
    // A source id alone does not add video; the reply echoes sourceId and gives a null kind.
    auto source_only = request();
    source_only.source_id = "screen:0";  // no kind: no video
    source_only.audio_enabled = true;
    auto r = native_rtc_create_offer(source_only);
    ASSERT_TRUE(r);
    auto t = *lookup_native_transport((*r)["transportId"].get<std::string>());
    EXPECT_FALSE(t->video_track);
    EXPECT_TRUE(t->audio_track);
    EXPECT_EQ((*r)["sourceId"], "screen:0");
    EXPECT_EQ((*r)["kind"], nullptr);
}

TEST_F(NativeRtcCommands, RemoteDescriptionAndClose) {
    const std::string id = offer_id();
    // The id is checked first: an unknown id gives the not-running error even with an unsupported
    // type.
    EXPECT_EQ(native_rtc_set_remote_description("nope", {"Answer", "x"}).error(),
              "Zarvel native RTC transport is no longer running");
    EXPECT_EQ(native_rtc_set_remote_description(id, {"Answer", "x"}).error(), "Unsupported native RTC SDP type");
    EXPECT_TRUE(native_rtc_set_remote_description(id, {"answer", kOfferSdp}));
    // A failed remote description leaves the transport registered.
    g_script.fail_remote = "wrong state";
    EXPECT_EQ(native_rtc_set_remote_description(id, {"answer", kOfferSdp}).error(),
              "Unable to set native RTC remote description: wrong state");
    EXPECT_TRUE(lookup_native_transport(id));

    auto t = *lookup_native_transport(id);
    // Closing an unknown id succeeds, and closing twice calls the peer's close only once.
    EXPECT_TRUE(native_rtc_close("never-issued"));
    EXPECT_TRUE(native_rtc_close(id));
    EXPECT_TRUE(t->closed.load());
    EXPECT_TRUE(native_rtc_close(id));
    EXPECT_EQ(g_peers[0]->closes.load(), 1);
    EXPECT_EQ(native_rtc_set_remote_description(id, {"answer", kOfferSdp}).error(),
              "Zarvel native RTC transport is no longer running");

    const std::string second = offer_id();
    // A scripted close failure is reported, yet the transport is still removed.
    g_script.fail_close = "stuck";
    EXPECT_EQ(native_rtc_close(second).error(), "Unable to close native RTC peer connection: stuck");
    EXPECT_FALSE(lookup_native_transport(second));
}

TEST_F(NativeRtcCommands, CandidateQueueAndDrain) {
    const std::string id = offer_id();
    auto drained = native_rtc_drain_ice(id);
    ASSERT_TRUE(drained);
    EXPECT_EQ(*drained, Json::array());
    EXPECT_EQ(native_rtc_drain_ice("nope").error(), "Zarvel native RTC transport is no longer running");

    auto& handlers = g_peers[0]->handlers;
    // 65 candidates go into a queue that keeps 64: c0 is dropped, so the drain runs c1 to c64,
    // each text prefixed with "candidate:".
    for (int i = 0; i < 65; ++i) handlers.candidate("c" + std::to_string(i));
    handlers.candidate(std::nullopt);  // gathering complete: nothing queued
    drained = native_rtc_drain_ice(id);
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->size(), 64u);
    EXPECT_EQ((*drained)[0]["candidate"], "candidate:c1");
    EXPECT_EQ((*drained)[63]["candidate"], "candidate:c64");
    // Drained entries carry a fixed empty sdpMid, index 0 and a null usernameFragment.
    EXPECT_EQ((*drained)[0]["sdpMid"], "");
    EXPECT_EQ((*drained)[0]["sdpMLineIndex"], 0);
    EXPECT_EQ((*drained)[0]["usernameFragment"], nullptr);
    // A drain empties the queue.
    EXPECT_EQ(*native_rtc_drain_ice(id), Json::array());

    auto t = *lookup_native_transport(id);
    // A poisoned candidate lock turns into an error on the next drain.
    t->local_candidates->poison();
    EXPECT_EQ(native_rtc_drain_ice(id).error(),
              "Unable to drain native RTC ICE candidates: poisoned lock: another task failed inside");
}

TEST_F(NativeRtcCommands, AddCandidate) {
    const std::string id = offer_id();
    ZarvelNativeRtcIceCandidate c;
    c.candidate = "candidate:1 1 udp 1 127.0.0.1 5 typ relay";
    EXPECT_EQ(native_rtc_add_ice_candidate("nope", c).error(), "Zarvel native RTC transport is no longer running");
    // Before a remote description the peer refuses, and the transport survives that refusal.
    EXPECT_EQ(native_rtc_add_ice_candidate(id, c).error(),
              "Unable to add native RTC ICE candidate: remote description is not set");
    ASSERT_TRUE(native_rtc_set_remote_description(id, {"answer", kOfferSdp}));
    EXPECT_TRUE(native_rtc_add_ice_candidate(id, c));
    // The "candidate:" prefix is removed before the text reaches the peer.
    EXPECT_EQ(g_peers[0]->remote_candidates.back(), "1 1 udp 1 127.0.0.1 5 typ relay");
    EXPECT_TRUE(lookup_native_transport(id));
}

TEST_F(NativeRtcCommands, StateHandlerEndsTheTransportOnceOnFailure) {
    const std::string id = offer_id();
    auto t = *lookup_native_transport(id);
    auto& handlers = g_peers[0]->handlers;
    // Disconnected only updates the state text; the transport stays registered and open.
    handlers.state(PeerState::disconnected);
    EXPECT_EQ(**t->state->lock(), "disconnected");
    EXPECT_TRUE(lookup_native_transport(id));
    EXPECT_FALSE(t->closed.load());
    // Failed both marks the transport closed and removes it from the registry.
    handlers.state(PeerState::failed);
    EXPECT_EQ(**t->state->lock(), "failed");
    EXPECT_TRUE(t->closed.load());
    EXPECT_FALSE(lookup_native_transport(id));
    handlers.state(PeerState::closed);  // already gone: only the text changes
    EXPECT_EQ(**t->state->lock(), "closed");
    // The peer is closed asynchronously, so this waits up to 200 × 10 ms; the later closed state
    // must not close it a second time.
    for (int i = 0; i < 200 && g_peers[0]->closes.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_peers[0]->closes.load(), 1);
}

TEST_F(NativeRtcCommands, VideoFeedbackSetsKeyFrameAndTarget) {
    auto video = request();
    video.source_id = "screen:0";
    video.kind = "screen";
    auto r = native_rtc_create_offer(video);
    ASSERT_TRUE(r);
    auto t = *lookup_native_transport((*r)["transportId"].get<std::string>());
    auto& handlers = g_peers[0]->handlers;
    // A target of 2,000,000 yields a current bitrate of 1,900,000.
    handlers.video_feedback(VideoFeedback{false, 2000000.0f});
    EXPECT_EQ(t->current_bitrate.load(), 1900000u);
    // A zero target leaves the rate as it was and requests no key frame.
    handlers.video_feedback(VideoFeedback{false, 0.0f});
    EXPECT_EQ(t->current_bitrate.load(), 1900000u);
    EXPECT_FALSE(t->keyframe_requested.load());
    handlers.video_feedback(VideoFeedback{true, std::nullopt});
    EXPECT_TRUE(t->keyframe_requested.load());
    // The snapshot reports the configured rate, not the feedback-adjusted current_bitrate.
    EXPECT_EQ(native_transport_snapshot(*t)["bitrate"], 3000000);  // the configured rate
}

TEST_F(NativeRtcCommands, StatisticsAndStatus) {
    const std::string id = offer_id();
    auto stats = native_rtc_stats(id);
    ASSERT_TRUE(stats);
    const std::vector<std::string> keys = {
        "transportId",  "callId",       "sourceId",         "kind",          "state",
        "audioEnabled", "audioBitrate", "audioEncodedFrames", "audioDroppedFrames", "lastAudioEncodeMs",
        "lastAudioFrameAtMs", "lastAudioLevel", "frameRate", "bitrate", "encodedFrames",
        "droppedFrames", "blankFrames",  "missedDeadlines",  "lastEncodeMs",  "lastCaptureMs",
        "lastFrameAtMs", "lastError",   "running",          "rttMs"};
    // Both the key count and, below, the key order are checked: the reply keeps insertion order,
    // so adding or moving a field breaks this test.
    EXPECT_EQ(stats->size(), keys.size());
    for (const auto& k : keys) EXPECT_TRUE(stats->contains(k)) << k;
    EXPECT_EQ((*stats)["state"], "new");
    EXPECT_EQ((*stats)["encodedFrames"], 0);
    EXPECT_EQ((*stats)["lastError"], nullptr);
    EXPECT_EQ((*stats)["running"], true);
    EXPECT_EQ((*stats)["rttMs"], 31);
    {
        std::vector<std::string> order;
        for (const auto& [k, v] : stats->items()) order.push_back(k);
        EXPECT_EQ(order, keys);
    }

    auto t = *lookup_native_transport(id);
    {
        // A NaN audio level is written out as null.
        auto s = t->stats.lock();
        (*s)->last_audio_level = std::nanf("");
    }
    EXPECT_EQ(native_transport_snapshot(*t)["lastAudioLevel"], nullptr);
    // With both locks poisoned the snapshot still builds, giving state "unknown" and audio level
    // 0.0 in place of the stored values.
    t->stats.poison();
    t->state->poison();
    auto poisoned = native_transport_snapshot(*t);
    EXPECT_EQ(poisoned["state"], "unknown");
    EXPECT_EQ(poisoned["lastAudioLevel"], 0.0);

    // Three transports now exist; marking one closed does not drop it from activeTransports.
    offer_id();
    const std::string third = offer_id();
    (*lookup_native_transport(third))->closed.store(true);
    auto status = native_rtc_status();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["activeTransports"], 3);
    EXPECT_EQ((*status)["available"], true);
    EXPECT_EQ((*status)["videoEncoder"],
              "Windows WGC native capture + Media Foundation H.264 (low-latency CBR, GPU scale/convert)");
    ASSERT_EQ((*status)["notes"].size(), 3u);
    EXPECT_EQ((*status)["notes"][1],
              "On Windows, the video producer now tries Windows Graphics Capture / DXGI first and keeps only the "
              "newest frame for the RTP encoder.");
}

}  // namespace
}  // namespace zarvel::native_webrtc
