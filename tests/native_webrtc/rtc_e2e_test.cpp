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
#include "tests/support/test_support.hpp"

extern char** environ;

namespace zarvel::native_webrtc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> args, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// coturn on 127.0.0.1 with one user whose credential is new for each run.
class TurnRelay {
public:
    TurnRelay() {
        std::array<std::uint8_t, 12> raw{};
        random_bytes(raw);
        // Characters that must be escaped inside a TURN URI's user part.
        credential_ = hex_lower(raw) + "%:/@ ";
        port_ = free_udp_port();
        const auto log = dir_.path() / "turn.log";
        const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = spawn({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                      "--listening-port=" + std::to_string(port_), "--lt-cred-mech", "--realm=zarvel.test",
                      "--user=" + user_ + ":" + credential_, "--no-tls", "--no-dtls", "--no-tcp", "--no-cli",
                      "--allow-loopback-peers", "--min-port=" + std::to_string(port_ + 1),
                      "--max-port=" + std::to_string(port_ + 200), "--log-file=stdout", "--simple-log",
                      "--pidfile=" + (dir_.path() / "turn.pid").string()},
                     -1, fd, fd);
        ::close(fd);
        for (int i = 0; i < 100; ++i) {
            if (test::read_file(log).find("Total General servers") != std::string::npos) return;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "coturn did not start: " << test::read_file(log);
    }
    ~TurnRelay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    json ice_servers(const std::string& credential) const {
        return json::array({{{"urls", {"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp",
                                       "turns:127.0.0.1:5349", "stun:127.0.0.1"}},
                             {"username", user_},
                             {"credential", credential}}});
    }
    json ice_servers() const { return ice_servers(credential_); }
    const std::string& credential() const { return credential_; }

private:
    test::TempDir dir_;
    std::string user_ = "zarvel-test";
    std::string credential_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class Harness {
public:
    Harness() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const int err = ::open((dir_.path() / "stderr").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = spawn({ZARVEL_HARNESS_PATH}, in[0], out[1], err);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Harness() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0 && ::waitpid(pid_, nullptr, 0) < 0) ::kill(pid_, SIGKILL);
    }
    std::string stderr_text() const { return test::read_file(dir_.path() / "stderr"); }

    json call(const std::string& command, json args = json::object()) {
        const int id = ++next_;
        const std::string line = json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
        std::fputs(line.c_str(), to_);
        std::fflush(to_);
        char* buf = nullptr;
        std::size_t cap = 0;
        json reply;
        while (::getline(&buf, &cap, from_) > 0) {
            auto r = json::parse(buf, nullptr, false);
            if (r.is_object() && r.value("id", -1) == id) {
                r.erase("id");
                reply = r;
                break;
            }
        }
        std::free(buf);
        return reply;
    }
    json ok(const std::string& command, json args = json::object()) {
        json r = call(command, std::move(args));
        EXPECT_TRUE(r.contains("ok")) << command << ": " << r.dump();
        return r.value("ok", json());
    }
    std::string error(const std::string& command, json args = json::object()) {
        json r = call(command, std::move(args));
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
    json offer, answer;
    std::string offer_id() const { return offer["transportId"]; }
    std::string answer_id() const { return answer["transportId"]; }
};

Pair negotiate(Harness& h, const TurnRelay& relay, const std::string& call = "call-1") {
    Pair p;
    p.offer = h.ok("zarvel_native_rtc_create_offer",
                   {{"request",
                     {{"callId", call}, {"sourceId", "screen:0"}, {"kind", "screen"}, {"audioEnabled", true},
                      {"iceServers", relay.ice_servers()}, {"relayOnly", true}}}});
    p.answer = h.ok("zarvel_native_rtc_create_answer",
                    {{"request",
                      {{"callId", call}, {"remoteDescription", p.offer["localDescription"]}, {"audioEnabled", true},
                       {"sourceId", "screen:0"}, {"kind", "screen"}, {"iceServers", relay.ice_servers()}}}});
    return p;
}

// Relays the drained candidates both ways until both ends report the wanted states.
bool exchange_until(Harness& h, const Pair& p, const std::function<bool(const json&, const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& [from, to] : {std::pair{p.offer_id(), p.answer_id()}, std::pair{p.answer_id(), p.offer_id()}}) {
            json drained = h.call("zarvel_native_rtc_drain_ice", {{"transportId", from}});
            for (const auto& c : drained.value("ok", json::array()))
                h.call("zarvel_native_rtc_add_ice_candidate", {{"transportId", to}, {"candidate", c}});
        }
        json a = h.call("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}});
        json b = h.call("zarvel_native_rtc_stats", {{"transportId", p.answer_id()}});
        if (done(a, b)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string state_of(const json& stats) {
    return stats.contains("ok") ? stats["ok"].value("state", "") : "gone";
}

TEST(NativeRtcEndToEnd, OfferAndAnswerConnectThroughTheRelay) {
    TurnRelay relay;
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

    EXPECT_TRUE(exchange_until(h, p, [](const json& a, const json& b) {
        return state_of(a) == "connected" && state_of(b) == "connected";
    })) << "the two transports did not connect";

    json stats = h.ok("zarvel_native_rtc_stats", {{"transportId", p.offer_id()}});
    for (const char* key : {"transportId", "callId", "sourceId", "kind", "state", "audioEnabled", "audioBitrate",
                            "audioEncodedFrames", "audioDroppedFrames", "lastAudioEncodeMs", "lastAudioFrameAtMs",
                            "lastAudioLevel", "frameRate", "bitrate", "encodedFrames", "droppedFrames", "blankFrames",
                            "missedDeadlines", "lastEncodeMs", "lastCaptureMs", "lastFrameAtMs", "lastError",
                            "running", "rttMs"})
        EXPECT_TRUE(stats.contains(key)) << key;
    EXPECT_EQ(stats["running"], true);
    EXPECT_EQ(stats["sourceId"], "screen:0");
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
    TurnRelay relay;
    Harness h;
    json offer = h.ok("zarvel_native_rtc_create_offer",
                      {{"request", {{"callId", "c"}, {"audioEnabled", true}, {"iceServers", relay.ice_servers()}}}});
    const std::string id = offer["transportId"];
    const json good = {{"candidate", "candidate:1 1 udp 2013266431 127.0.0.1 50000 typ relay"},
                       {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
    for (const json& c : {good, json{{"candidate", ""}}})
        EXPECT_EQ(h.error("zarvel_native_rtc_add_ice_candidate", {{"transportId", id}, {"candidate", c}}),
                  "Unable to add native RTC ICE candidate: remote description is not set");
    EXPECT_TRUE(h.ok("zarvel_native_rtc_status")["activeTransports"] == 1);

    // An answer handed to the answer command is refused by the peer connection, which has no offer.
    const std::string refused = h.error(
        "zarvel_native_rtc_create_answer",
        {{"request",
          {{"callId", "c"},
           {"remoteDescription", {{"type", "answer"}, {"sdp", offer["localDescription"]["sdp"]}}},
           {"iceServers", relay.ice_servers()}}}});
    EXPECT_TRUE(refused.starts_with("Unable to set native RTC remote offer: ")) << refused;
    EXPECT_EQ(h.ok("zarvel_native_rtc_status")["activeTransports"], 1);
    EXPECT_EQ(h.error("zarvel_native_rtc_create_answer",
                      {{"request", {{"callId", "c"}, {"remoteDescription", {{"type", "Offer"}, {"sdp", "x"}}}}}}),
              "Unsupported native RTC SDP type");

    json answer = h.ok("zarvel_native_rtc_create_answer",
                       {{"request",
                         {{"callId", "c"}, {"remoteDescription", offer["localDescription"]}, {"audioEnabled", true},
                          {"iceServers", relay.ice_servers()}}}});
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
    TurnRelay relay;
    Harness h;
    Pair p = negotiate(h, relay, "call-2");
    json answer = p.answer["localDescription"];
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
    EXPECT_TRUE(exchange_until(h, p, [&](const json& a, const json&) {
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
    TurnRelay relay;
    Harness h;
    Pair p;
    p.offer = h.ok("zarvel_native_rtc_create_offer",
                   {{"request", {{"callId", "c"}, {"audioEnabled", true}, {"iceServers", relay.ice_servers("wrong")}}}});
    p.answer = h.ok("zarvel_native_rtc_create_answer",
                    {{"request",
                      {{"callId", "c"}, {"remoteDescription", p.offer["localDescription"]}, {"audioEnabled", true},
                       {"iceServers", relay.ice_servers("wrong")}}}});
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
