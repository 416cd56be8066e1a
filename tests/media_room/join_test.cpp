// Joining, renewing and leaving a room end to end: the real endpoint program staged from this build's
// payload, the Core stand-in's admission route and media service, and the signed-in account of the
// backend client. Periods are scaled down; the life limit runs on a fake clock.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/api/auth_request.hpp"
#include "desktop/src/api/session_store.hpp"
#include "desktop/src/media_room/admission.hpp"
#include "desktop/src/media_room/renewal_watchdog.hpp"
#include "desktop/src/media_room/media_room.hpp"
#include "desktop/src/media_room/native_endpoint.hpp"
#include "desktop/src/media_room/room_state.hpp"
#include "desktop/src/media_room/services.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/media_room_process/proc_util.hpp"

namespace zarvel::media_room {
namespace {

using namespace std::chrono_literals;

// Canonical lowercase form of the party id; the first test joins with a braced uppercase spelling
// and expects this form in the admission path.
const std::string party = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

class JoinTest : public ::testing::Test {
protected:
    // One home for the whole suite: the media runtime folder is staged once per process.
    static void SetUpTestSuite() { home = new api::test::ApiHome(); }
    static void TearDownTestSuite() {
        delete home;
        home = nullptr;
    }
    static inline api::test::ApiHome* home = nullptr;

    api::test::StandIn standin;
    // Holds -1 until the wrapped launcher starts an endpoint, so a test can tell whether an
    // endpoint was ever launched.
    std::atomic<int> endpoint_pid{-1};
    // Added to every reading of the services' clock, so the test can push time forward without
    // waiting.
    std::atomic<std::int64_t> clock_skip_ms{0};

    void SetUp() override {
        // Starts from the default services and overrides only timing, launch and clock; assigning
        // room_services() affects rooms opened afterward.
        RoomServices s = default_room_services();
        s.timings.renew_period = 300ms;
        s.timings.watchdog_period = 25ms;
        s.launch_endpoint = [this]() -> Result<std::unique_ptr<RoomEndpoint>> {
            auto endpoint = launch_native_endpoint();
            // Records the process id before handing the endpoint back, so endpoint_gone can watch
            // that process's group.
            if (endpoint) endpoint_pid = (*endpoint)->pid();
            return endpoint;
        };
        s.now = [this] {
            return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_skip_ms.load());
        };
        room_services() = s;
        sign_in();
    }
    void TearDown() override {
        // Closes any room the test left open. The wait that follows fails the test if companions
        // still run 5 s later.
        close_native_room(std::nullopt);
        // The companions end at their next wake once the room is gone.
        EXPECT_TRUE(test::wait_for([] { return running_room_companions() == 0; }, 5s));
    }

    void sign_in() {
        auto signed_in = api::auth_request_command(
            "main",
            api::ZarvelAuthRequestBody{api::ZarvelAuthKind::guest, {{"display_name", "Room Tester"}}});
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    Result<Json> join(const std::string& room_id = party, const std::string& kind = "party") {
        // JoinRequest fields run kind, community, channel, room; a party join needs only the room
        // id.
        return run_task(media_room_join("main", JoinRequest{kind, std::nullopt, std::nullopt, room_id}));
    }
    Result<Json> control(const Json& session_id, const Json& message) {
        auto parsed = parse_control(message);
        EXPECT_TRUE(parsed) << message.dump();
        // Dereferences the parse result after the expectation, so callers must pass a message the
        // parser accepts.
        return run_task(media_room_control("main", session_id.get<std::string>(), *parsed));
    }
    std::vector<Json> admissions() const {
        std::vector<Json> out;
        for (const Json& r : standin.requests())
            if (r.value("path", "").ends_with("/media/admission")) out.push_back(r);
        return out;
    }
    void script(const Json& change) const {
        auto [status, body] = standin.call("POST", "/__standin/media/admission-script", change);
        ASSERT_EQ(status, 200) << body.dump();
    }
    // Returns false when no endpoint was launched. Otherwise it waits up to 5 s for the endpoint's
    // process group to empty.
    bool endpoint_gone() const {
        const int pid = endpoint_pid.load();
        return pid > 0 && test::wait_for([pid] { return test::group_members(pid).empty(); }, 5s);
    }
    bool room_open() {
        // The room counts as open only while the shared state exists and holds a room.
        auto state = native_room_state().lock();
        return state && (*state)->room;
    }
};

TEST_F(JoinTest, SignedAdmissionConnectAndLeave) {
    auto joined = join("{3F2504E0-4F89-41D3-9A0C-0305E82C3301}");
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_TRUE((*joined)["session_id"].is_string());
    const Json session_id = (*joined)["session_id"];
    EXPECT_TRUE(parse_uuid(session_id.get<std::string>()));
    ASSERT_TRUE((*joined)["own_device"].is_array());
    // own_device has 16 elements, the same length the admission body's device must have.
    EXPECT_EQ((*joined)["own_device"].size(), 16u);

    // One signed admission: bearer token, a valid device proof, the feature query, the pin in the body.
    auto posted = admissions();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["path"], "/v1/zarvel/parties/" + party + "/media/admission");
    EXPECT_EQ(posted[0]["query"], "features=share-large");
    EXPECT_EQ(posted[0]["proof"], "valid");
    const Json body = Json::parse(posted[0]["body"].get<std::string>());
    EXPECT_TRUE(body["device"].is_array() && body["device"].size() == 16) << body.dump();
    EXPECT_TRUE(body["signing_key"].is_array()) << body.dump();

    // The room answers controls; a second join, even of the same room, leaves it alone.
    auto status = control(session_id, {{"kind", "status"}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["session_id"], session_id);
    // While a room is open, any join is refused before a new endpoint is started.
    auto second = join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Leave the current native room first");
    EXPECT_TRUE(control(session_id, {{"kind", "status"}}));

    auto window = control(
        session_id, {{"kind", "publish"}, {"source_id", "window:12"}, {"codec", "h264"}, {"audio", false}});
    // Only the fixture source is accepted here; a window source id is refused with this text.
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), "Choose a source again");
    auto fixture = control(
        session_id, {{"kind", "publish"}, {"source_id", "fixture"}, {"codec", "h264"}, {"audio", false}});
    EXPECT_TRUE(fixture) << fixture.error();

    auto left = control(session_id, {{"kind", "leave"}});
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (Json{{"room", nullptr}, {"connected", false}}));
    EXPECT_TRUE(endpoint_gone());
    auto after = control(session_id, {{"kind", "status"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Join the native room first");
}

TEST_F(JoinTest, RefusedBeforeTheEndpointStarts) {
    auto window = run_task(media_room_join("zarvel-tray-panel", JoinRequest{"party", {}, {}, party}));
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), "Zarvel account commands are only available in the main window");
    struct Case {
        JoinRequest request;
        const char* error;
    };
    // A missing kind is read as a channel, which needs a community id first. Each case is refused
    // with the text of the first identifier that fails.
    for (const Case& c : {Case{{std::nullopt, std::nullopt, party, std::nullopt}, "Community identifier"},
                          Case{{"channel", party, "x", std::nullopt}, "Channel identifier"},
                          Case{{"Channel", party, party, party}, "Unknown kind of voice room"},
                          Case{{"group", party, party, std::nullopt}, "Group identifier"},
                          Case{{"match", std::nullopt, std::nullopt, "12"}, "Match identifier"},
                          Case{{"party", std::nullopt, std::nullopt, std::nullopt}, "Party identifier"}}) {
        auto r = run_task(media_room_join("main", c.request));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    ASSERT_TRUE(api::clear_session_command("main"));
    auto signed_out = join();
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error(), "Sign in to Zarvel first");
    // The pid still holding -1 and an empty admission log show that every refusal came before the
    // endpoint launched and before any request was made.
    EXPECT_EQ(endpoint_pid.load(), -1);
    EXPECT_TRUE(admissions().empty());
}

TEST_F(JoinTest, EveryFailedAdmissionOrConnectClosesTheRoom) {
    struct Case {
        Json change;
        std::string error;  // empty: the endpoint's own reason
    };
    // The limits come from the reply reader: a ticket must have 1 to 1024 bytes, and ws_url must
    // be present, non-null and at most 2048 characters. Port 1 cannot be reached, so the error
    // text comes from the endpoint and is not compared.
    const std::vector<Case> cases = {
        {{{"status", 403}, {"message", "Not a member"}}, "403: Not a member"},
        {{{"status", 500}}, "Request failed (500)"},
        {{{"omit_ticket", true}}, "Invalid media admission"},
        {{{"ticket_bytes", 1025}}, "Invalid media admission"},
        {{{"ticket_bytes", 0}}, "Invalid media admission"},
        {{{"ws_url", std::string(2049, 'w')}}, "Missing media service"},
        {{{"ws_url", nullptr}}, "Missing media service"},
        {{{"ws_url", "ws://127.0.0.1:1/media/ws"}}, ""},
    };
    for (const Case& c : cases) {
        // endpoint_gone needs a positive pid, so resetting it shows each case's endpoint was
        // launched before its admission failed.
        endpoint_pid = -1;
        script(c.change);
        auto r = join();
        ASSERT_FALSE(r) << c.change.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_TRUE(endpoint_gone()) << c.change.dump();
        EXPECT_FALSE(room_open()) << c.change.dump();
    }
    // And the next join works.
    auto ok = join();
    EXPECT_TRUE(ok) << ok.error();
}

TEST_F(JoinTest, SignOutDuringTheAdmissionClosesTheRoom) {
    script({{"delay_ms", 600}});
    auto pending = std::async(std::launch::async, [this] { return join(); });
    ASSERT_TRUE(test::wait_for([this] { return admissions().size() == 1; }, 5s));
    ASSERT_TRUE(api::clear_session_command("main"));
    auto r = pending.get();
    ASSERT_FALSE(r);
    // The join notices that the account changed while it waited and closes the room instead of
    // connecting.
    EXPECT_EQ(r.error(), "Zarvel session changed");
    EXPECT_TRUE(endpoint_gone());
    EXPECT_FALSE(room_open());
}

TEST_F(JoinTest, RenewalKeepsTheRoomUntilTheServiceMoves) {
    auto joined = join();
    ASSERT_TRUE(joined) << joined.error();
    const Json session_id = (*joined)["session_id"];
    // With renew_period at 300 ms, three posts mean the join plus at least two renewals within 5
    // s.
    ASSERT_TRUE(test::wait_for([this] { return admissions().size() >= 3; }, 5s));
    EXPECT_TRUE(room_open());
    for (const Json& post : admissions()) EXPECT_EQ(post["proof"], "valid");
    EXPECT_TRUE(control(session_id, {{"kind", "status"}}));

    // A renewal naming another media service ends the room.
    script({{"ws_url", "ws://127.0.0.1:9/elsewhere"}, {"times", 0}});
    EXPECT_TRUE(endpoint_gone());
    EXPECT_TRUE(test::wait_for([this] { return !room_open(); }, 5s));
    auto after = control(session_id, {{"kind", "status"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Join the native room first");
}

TEST_F(JoinTest, FailedRenewalClosesTheRoom) {
    auto joined = join();
    ASSERT_TRUE(joined) << joined.error();
    // Scripted after the join, so the 503 is returned to a renewal, not to the join.
    script({{"status", 503}});
    EXPECT_TRUE(endpoint_gone());
    EXPECT_TRUE(test::wait_for([this] { return !room_open(); }, 5s));
}

TEST_F(JoinTest, SignOutEndsTheRoomWithinAPeriod) {
    auto joined = join();
    ASSERT_TRUE(joined) << joined.error();
    const Json session_id = (*joined)["session_id"];
    const int pid = endpoint_pid.load();
    // Confirms the endpoint is alive first, so its later disappearance is caused by the sign-out.
    ASSERT_FALSE(test::group_members(pid).empty());
    ASSERT_TRUE(api::clear_session_command("main"));
    EXPECT_TRUE(endpoint_gone());
    EXPECT_TRUE(test::wait_for([this] { return !room_open(); }, 5s));
    auto after = control(session_id, {{"kind", "status"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Join the native room first");
}

TEST_F(JoinTest, LifeLimitOnAFakeClock) {
    // Renewals would keep the room alive forever; only the watchdog's limit ends it.
    auto joined = join();
    ASSERT_TRUE(joined) << joined.error();
    // Both skips bracket the limit: after the first, 200 ms (eight 25 ms watchdog periods) must
    // still find the room open; one second more must end it.
    clock_skip_ms = 43'259'000;
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(room_open());
    clock_skip_ms = 43'260'000;
    EXPECT_TRUE(endpoint_gone());
    EXPECT_TRUE(test::wait_for([this] { return !room_open(); }, 5s));
}

TEST(Admission, ReadsTheReply) {
    // A 1024-byte ticket and an empty ws_url are accepted. A vouch that is not a string is dropped
    // to none instead of failing the reply.
    auto ok = read_media_admission({{"ticket", std::string(1024, 't')}, {"ws_url", ""}, {"vouch", 5}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ws_url, "");
    EXPECT_FALSE(ok->vouch);
    // An empty, 1025-byte or null vouch becomes none, while 1024 bytes are kept as they are.
    for (const Json& vouch : {Json(""), Json(std::string(1025, 'v')), Json(nullptr)})
        EXPECT_FALSE(read_media_admission({{"ticket", "t"}, {"ws_url", "u"}, {"vouch", vouch}})->vouch);
    EXPECT_EQ(
        read_media_admission({{"ticket", "t"}, {"ws_url", "u"}, {"vouch", std::string(1024, 'v')}})->vouch,
        std::string(1024, 'v'));
    // A reply that is not an object, or whose ticket is not a string, fails with Invalid media
    // admission; a missing ws_url fails with Missing media service.
    EXPECT_EQ(read_media_admission(Json::array()).error(), "Invalid media admission");
    EXPECT_EQ(read_media_admission({{"ticket", 1}, {"ws_url", "u"}}).error(), "Invalid media admission");
    EXPECT_EQ(read_media_admission({{"ticket", "t"}}).error(), "Missing media service");
    EXPECT_EQ(read_media_admission({{"ticket", "t"}, {"ws_url", std::string(2048, 'u')}})->ws_url.size(),
              2048u);

    // The body takes identity as device and public_key as signing_key, drops other keys, and gives
    // nulls when there is no device record.
    EXPECT_EQ(admission_body(nullptr), (Json{{"device", nullptr}, {"signing_key", nullptr}}));
    EXPECT_EQ(admission_body({{"identity", {1, 2}}, {"public_key", "k"}, {"x", 1}}),
              (Json{{"device", {1, 2}}, {"signing_key", "k"}}));
}

TEST(Admission, PathsOfEveryKind) {
    const std::string a = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    const std::string b = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
    // With no kind, the second and third arguments are read as community and channel ids; both
    // spellings are normalized and the room id is not used.
    auto channel =
        parse_voice_room(std::nullopt, "urn:uuid:" + a, "6BA7B8119DAD11D180B400C04FD430C8", "ignored");
    ASSERT_TRUE(channel);
    EXPECT_EQ(media_admission_path(*channel),
              "/v1/zarvel/communities/" + a + "/channels/" + b + "/media/admission");
    // For a channel, the voice room id is the channel id, not the community id.
    EXPECT_EQ(voice_room_id(*channel).to_string(), b);
    // Group, match and party use only the room id; a group ignores the community and channel
    // arguments even when they are not identifiers.
    EXPECT_EQ(media_admission_path(*parse_voice_room("group", "x", "y", a)),
              "/v1/zarvel/conversations/" + a + "/media/admission");
    EXPECT_EQ(media_admission_path(*parse_voice_room("match", {}, {}, a)),
              "/v1/zarvel/matches/" + a + "/media/admission");
    EXPECT_EQ(media_admission_path(*parse_voice_room("party", {}, {}, a)),
              "/v1/zarvel/parties/" + a + "/media/admission");
}

}  // namespace
}  // namespace zarvel::media_room
