// Two transports of one program, one offering and one answering, through the commands alone
// (zarvel-command-harness), relayed by a TURN server on 127.0.0.1 with a credential made for the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "tests/native_webrtc/rtc_test_support.hpp"
#include "tests/support/test_support.hpp"


namespace zarvel::native_webrtc {
namespace {

using Json = ::zarvel::json::Json;
using namespace std::chrono_literals;

// The relay as the front end names it.
Json ice_servers(const test::TurnServer& relay, const std::string& credential) {
    return Json::array({{{"urls", {relay.url(), "turns:127.0.0.1:5349", "stun:127.0.0.1"}},
                         {"username", relay.user()},
                         {"credential", credential}}});
}
Json ice_servers(const test::TurnServer& relay) {
    return ice_servers(relay, relay.credential());
}

class Harness {
public:
    Harness() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = test::spawn_process({ZARVEL_HARNESS_PATH}, (dir_.path() / "stderr").string(), in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Harness() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0) ::kill(pid_, SIGKILL);
    }
    std::string stderr_text() const { return test::read_file(dir_.path() / "stderr"); }

    Json call(const std::string& command, Json args = Json::object()) {
        const int id = ++next_;
        const std::string line = Json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
        std::fputs(line.c_str(), to_);
        std::fflush(to_);
        char* buf = nullptr;
        std::size_t cap = 0;
        Json reply;
        while (::getline(&buf, &cap, from_) > 0) {
            auto r = Json::parse(buf, nullptr, false);
            if (r.is_object() && r.value("id", -1) == id) {
                r.erase("id");
                reply = r;
                break;
            }
        }
        std::free(buf);
        return reply;
    }
    Json ok(const std::string& command, Json args = Json::object()) {
        Json r = call(command, std::move(args));
        EXPECT_TRUE(r.contains("ok")) << command << ": " << r.dump();
        return r.value("ok", Json());
    }
    std::string error(const std::string& command, Json args = Json::object()) {
        Json r = call(command, std::move(args));
        EXPECT_TRUE(r.contains("error")) << command << ": " << r.dump();
        return r.value("error", std::string());
    }

private:
    test::TempDir dir_;
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int next_ = 0;
};

struct Pair {
    Json offer, answer;
    std::string offer_id() const { return offer["transportId"]; }
    std::string answer_id() const { return answer["transportId"]; }
};

// A screen of the test's display (Xvfb), as the share source list names it.
std::string live_screen(Harness& h) {
    for (const auto& source : h.ok("zarvel_list_share_sources"))
        if (source.value("kind", "") == "screen") return source.value("id", "");
    ADD_FAILURE() << "no screen is listed";
    return "screen:0";
}

Pair negotiate(Harness& h, const test::TurnServer& relay, const std::string& call = "call-1") {
    Pair p;
    const std::string screen = live_screen(h);
    p.offer = h.ok("zarvel_native_rtc_create_offer",
                   {{"request",
                     {{"callId", call}, {"sourceId", screen}, {"kind", "screen"}, {"audioEnabled", true},
                      {"iceServers", ice_servers(relay)}, {"relayOnly", true}}}});
    p.answer = h.ok("zarvel_native_rtc_create_answer",
                    {{"request",
                      {{"callId", call}, {"remoteDescription", p.offer["localDescription"]}, {"audioEnabled", true},
                       {"sourceId", screen}, {"kind", "screen"}, {"iceServers", ice_servers(relay)}}}});
    return p;
}

// Relays the drained candidates both ways until both ends report the wanted states.
bool exchange_until(Harness& h, const Pair& p, const std::function<bool(const Json&, const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& [from, to] : {std::pair{p.offer_id(), p.answer_id()}, std::pair{p.answer_id(), p.offer_id()}}) {
            Json drained = h.call("zarvel_native_rtc_drain_ice", {{"transportId", from}});
            for (const auto& c : drained.value("ok", Json::array()))
                h.call("zarvel_native_rtc_add_ice_candidate", {{"transportId", to}, {"candidate", c}});
        }
        Json a = h.call("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}});
        Json b = h.call("zarvel_native_rtc_stats", {{"transportId", p.answer_id()}});
        if (done(a, b)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string state_of(const Json& stats) {
    return stats.contains("ok") ? stats["ok"].value("state", "") : "gone";
}

TEST(NativeRtcEndToEnd, OfferAndAnswerConnectThroughTheRelay) {
    test::TurnServer relay;
    Harness h;
    Pair p = negotiate(h, relay);
    EXPECT_EQ(p.offer["localDescription"]["type"], "offer");
    EXPECT_EQ(p.answer["localDescription"]["type"], "answer");
    EXPECT_EQ(p.offer["callId"], "call-1");
    EXPECT_NE(p.offer_id(), p.answer_id());
    const std::string offer_sdp = p.offer["localDescription"]["sdp"];
    EXPECT_NE(offer_sdp.find("a=sendrecv"), std::string::npos);
    EXPECT_NE(offer_sdp.find("H264/90000"), std::string::npos);
    EXPECT_NE(offer_sdp.find("a=rtcp-fb:102 nack"), std::string::npos);

    EXPECT_EQ(h.ok("zarvel_native_rtc_set_remote_description",
                   {{"transportId", p.offer_id()}, {"description", p.answer["localDescription"]}}),
              nullptr);
    EXPECT_TRUE(h.error("zarvel_native_rtc_set_remote_description",
                        {{"transportId", p.offer_id()}, {"description", p.answer["localDescription"]}})
                    .starts_with("Unable to set native RTC remote description: "));

    EXPECT_TRUE(exchange_until(h, p, [](const Json& a, const Json& b) {
        return state_of(a) == "connected" && state_of(b) == "connected";
    })) << "the two transports did not connect";

    Json stats = h.ok("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}});
    for (const char* key : {"transportId", "callId", "sourceId", "kind", "state", "audioEnabled", "audioBitrate",
                            "audioEncodedFrames", "audioDroppedFrames", "lastAudioEncodeMs", "lastAudioFrameAtMs",
                            "lastAudioLevel", "frameRate", "bitrate", "encodedFrames", "droppedFrames", "blankFrames",
                            "missedDeadlines", "lastEncodeMs", "lastCaptureMs", "lastFrameAtMs", "lastError",
                            "running", "rttMs"})
        EXPECT_TRUE(stats.contains(key)) << key;
    EXPECT_EQ(stats["running"], true);
    EXPECT_EQ(stats["sourceId"], live_screen(h));
    // The check of the share source knows the live screens.
    EXPECT_EQ(h.error("zarvel_native_rtc_create_offer",
                      {{"request", {{"callId", "c2"}, {"sourceId", "screen:999999"}, {"kind", "screen"},
                                    {"iceServers", ice_servers(relay)}}}}),
              "Selected screen is no longer available");
    EXPECT_EQ(h.ok("zarvel_native_rtc_status")["activeTransports"], 2);

    EXPECT_EQ(h.ok("zarvel_native_rtc_close", {{"transportId", p.offer_id()}}), nullptr);
    EXPECT_EQ(h.ok("zarvel_native_rtc_close", {{"transportId", p.offer_id()}}), nullptr);
    EXPECT_EQ(h.error("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}}),
              "Zarvel native RTC transport is no longer running");
    EXPECT_EQ(h.error("zarvel_native_rtc_drain_ice", {{"transportId", p.offer_id()}}),
              "Zarvel native RTC transport is no longer running");
    EXPECT_EQ(h.ok("zarvel_native_rtc_status")["activeTransports"], 1);
    EXPECT_EQ(h.ok("zarvel_native_rtc_close", {{"transportId", p.answer_id()}}), nullptr);

    // The relay credential never reaches a diagnostic.
    const std::string diagnostics = h.stderr_text();
    EXPECT_EQ(diagnostics.find(relay.credential().substr(0, 24)), std::string::npos) << diagnostics;
}

TEST(NativeRtcEndToEnd, CandidateAndDescriptionErrors) {
    test::TurnServer relay;
    Harness h;
    Json offer = h.ok("zarvel_native_rtc_create_offer",
                      {{"request", {{"callId", "c"}, {"audioEnabled", true}, {"iceServers", ice_servers(relay)}}}});
    const std::string id = offer["transportId"];
    const Json good = {{"candidate", "candidate:1 1 udp 2013266431 127.0.0.1 50000 typ relay"},
                       {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
    for (const Json& c : {good, Json{{"candidate", ""}}})
        EXPECT_EQ(h.error("zarvel_native_rtc_add_ice_candidate", {{"transportId", id}, {"candidate", c}}),
                  "Unable to add native RTC ICE candidate: remote description is not set");
    EXPECT_TRUE(h.ok("zarvel_native_rtc_status")["activeTransports"] == 1);

    // An answer handed to the answer command is refused by the peer connection, which has no offer.
    const std::string refused = h.error(
        "zarvel_native_rtc_create_answer",
        {{"request",
          {{"callId", "c"},
           {"remoteDescription", {{"type", "answer"}, {"sdp", offer["localDescription"]["sdp"]}}},
           {"iceServers", ice_servers(relay)}}}});
    EXPECT_TRUE(refused.starts_with("Unable to set native RTC remote offer: ")) << refused;
    EXPECT_EQ(h.ok("zarvel_native_rtc_status")["activeTransports"], 1);
    EXPECT_EQ(h.error("zarvel_native_rtc_create_answer",
                      {{"request", {{"callId", "c"}, {"remoteDescription", {{"type", "Offer"}, {"sdp", "x"}}}}}}),
              "Unsupported native RTC SDP type");

    Json answer = h.ok("zarvel_native_rtc_create_answer",
                       {{"request",
                         {{"callId", "c"}, {"remoteDescription", offer["localDescription"]}, {"audioEnabled", true},
                          {"iceServers", ice_servers(relay)}}}});
    ASSERT_EQ(h.ok("zarvel_native_rtc_set_remote_description",
                   {{"transportId", id}, {"description", answer["localDescription"]}}),
              nullptr);
    for (const char* end : {"", "candidate:"})
        EXPECT_EQ(h.ok("zarvel_native_rtc_add_ice_candidate", {{"transportId", id}, {"candidate", {{"candidate", end}}}}),
                  nullptr);
    EXPECT_EQ(h.ok("zarvel_native_rtc_add_ice_candidate", {{"transportId", id}, {"candidate", good}}), nullptr);
    EXPECT_EQ(h.error("zarvel_native_rtc_add_ice_candidate",
                      {{"transportId", id}, {"candidate", {{"candidate", "candidate:not a candidate line"}}}}),
              "Unable to add native RTC ICE candidate: the candidate line has fewer than 8 fields");
    const std::string width = h.error("zarvel_native_rtc_add_ice_candidate",
                                      {{"transportId", "unknown"}, {"candidate", {{"candidate", ""}, {"sdpMLineIndex", 70000}}}});
    EXPECT_NE(width.find("expected u16"), std::string::npos) << width;
    EXPECT_EQ(h.ok("zarvel_native_rtc_status")["activeTransports"], 2);
    EXPECT_EQ(h.error("zarvel_native_rtc_set_remote_description",
                      {{"transportId", "unknown"}, {"description", {{"type", "Answer"}, {"sdp", "x"}}}}),
              "Zarvel native RTC transport is no longer running");
}

TEST(NativeRtcEndToEnd, TamperedFingerprintIsRefused) {
    test::TurnServer relay;
    Harness h;
    Pair p = negotiate(h, relay, "call-2");
    Json answer = p.answer["localDescription"];
    std::string sdp = answer["sdp"];
    const std::string tag = "a=fingerprint:sha-256 ";
    for (auto at = sdp.find(tag); at != std::string::npos; at = sdp.find(tag, at + 1)) {
        const std::size_t hex = at + tag.size();
        sdp.replace(hex, 2, sdp.compare(hex, 2, "00") == 0 ? "11" : "00");
    }
    answer["sdp"] = sdp;
    ASSERT_EQ(h.ok("zarvel_native_rtc_set_remote_description", {{"transportId", p.offer_id()}, {"description", answer}}),
              nullptr);
    // The offering end sees a certificate its description did not name: it ends instead of connecting.
    bool connected = false;
    EXPECT_TRUE(exchange_until(h, p, [&](const Json& a, const Json&) {
        connected = connected || state_of(a) == "connected";
        return state_of(a) == "gone";
    }));
    EXPECT_FALSE(connected);
    EXPECT_EQ(h.error("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}}),
              "Zarvel native RTC transport is no longer running");
    EXPECT_NE(h.stderr_text().find("[native-rtc] the remote DTLS certificate does not match"), std::string::npos);
    h.ok("zarvel_native_rtc_close", {{"transportId", p.answer_id()}});
}

TEST(NativeRtcEndToEnd, WrongRelayCredentialFailsAfterTheConnectLimit) {
    test::TurnServer relay;
    Harness h;
    Pair p;
    p.offer = h.ok("zarvel_native_rtc_create_offer",
                   {{"request", {{"callId", "c"}, {"audioEnabled", true}, {"iceServers", ice_servers(relay, "wrong")}}}});
    p.answer = h.ok("zarvel_native_rtc_create_answer",
                    {{"request",
                      {{"callId", "c"}, {"remoteDescription", p.offer["localDescription"]}, {"audioEnabled", true},
                       {"iceServers", ice_servers(relay, "wrong")}}}});
    ASSERT_EQ(h.ok("zarvel_native_rtc_set_remote_description",
                   {{"transportId", p.offer_id()}, {"description", p.answer["localDescription"]}}),
              nullptr);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 40s) {
        if (h.call("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}}).contains("error")) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(h.error("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}}),
              "Zarvel native RTC transport is no longer running");
    EXPECT_NE(h.stderr_text().find("[native-rtc] the peer connection did not connect within 20 s"), std::string::npos);
}

}  // namespace
}  // namespace zarvel::native_webrtc
