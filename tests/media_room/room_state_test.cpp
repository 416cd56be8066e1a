// The room state's operations, control messages on the open room and the push-to-talk key, against an
// in-process endpoint that records every command.
#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop/src/media_room/endpoint_ids.hpp"
#include "desktop/src/media_room/media_room.hpp"
#include "desktop/src/media_room/room_state.hpp"
#include "desktop/src/media_room/services.hpp"

namespace zarvel::media_room {
namespace {

// One log is shared by the fixture, the launch service, every RecordingEndpoint and each kill
// handle, so the counts and commands outlive the endpoint that the room destroys on close.
struct EndpointLog {
    std::mutex mutex;
    std::vector<Json> sent;
    std::map<std::string, Result<Json>> replies;
    int launched = 0;
    int released = 0;
    bool killed = false;

    // Hands back the commands recorded since the last call and empties the list, so each
    // expectation sees only what its own step sent.
    std::vector<Json> take() {
        std::lock_guard l(mutex);
        return std::exchange(sent, {});
    }
};

// Answers each command with the scripted reply for its op, or null when none is scripted; its
// destructor counts releases so tests can see when the room drops its endpoint.
class RecordingEndpoint final : public RoomEndpoint {
public:
    explicit RecordingEndpoint(std::shared_ptr<EndpointLog> log) : log_(std::move(log)) {}
    ~RecordingEndpoint() override {
        std::lock_guard l(log_->mutex);
        ++log_->released;
    }
    Result<Json> send(const Json& command) override {
        std::lock_guard l(log_->mutex);
        // The command is recorded before the reply is looked up, so a scripted failure still
        // appears in the log.
        log_->sent.push_back(command);
        auto it = log_->replies.find(command.at("op").get<std::string>());
        if (it == log_->replies.end()) return Json(nullptr);
        return it->second;
    }
    // The kill object keeps its own share of the log, so terminate can still mark it after the
    // endpoint is gone.
    Result<std::unique_ptr<RoomKill>> cancel_handle() override {
        struct Kill final : RoomKill {
            std::shared_ptr<EndpointLog> log;
            void terminate() override { log->killed = true; }
        };
        auto kill = std::make_unique<Kill>();
        kill->log = log_;
        return std::unique_ptr<RoomKill>(std::move(kill));
    }

private:
    std::shared_ptr<EndpointLog> log_;
};

class RoomStateTest : public ::testing::Test {
protected:
    std::shared_ptr<EndpointLog> log = std::make_shared<EndpointLog>();
    // The service reports the live value while the room calls receive a copy; passing generation +
    // 1, for example 8 against the service's 7, is how the tests make a session change.
    std::atomic<std::uint64_t> generation{7};
    const Uuid session = *parse_uuid("11111111-2222-4333-8444-555555555555");
    const Uuid device = *parse_uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

    void SetUp() override {
        RoomServices s;
        s.session_generation = [this] { return generation.load(); };
        s.launch_endpoint = [this]() -> Result<std::unique_ptr<RoomEndpoint>> {
            std::lock_guard l(log->mutex);
            ++log->launched;
            return std::unique_ptr<RoomEndpoint>(std::make_unique<RecordingEndpoint>(log));
        };
        s.now = [] { return std::chrono::steady_clock::now(); };
        // The list has surrounding spaces, a short entry and an empty entry after the last comma;
        // the connect test expects a single authority to reach the endpoint.
        s.authorities = " 2E455C48C5746B1DC9B5521A5D98A3E636FACA4253840B3071A45B215BD55E14 ,short,";
        // This process id comes back as exclude_pid when a publish asks for system audio.
        s.own_process_id = 99;
        // Replaces every room service for this test with the fakes above.
        room_services() = s;
    }
    // Closing with no id closes whatever room is open, so the next test can start one; a specific
    // id closes only its own room.
    void TearDown() override { close_native_room(std::nullopt); }

    // Scripts a pin reply, opens the room, then clears the log so later expectations start from an
    // empty list.
    void open_room() {
        log->replies["init"] = Json{{"pin", {{"identity", uuid_bytes(device)}, {"public_key", {1, 2, 3}}}}};
        auto pin = init_native_room(device, session, generation);
        ASSERT_TRUE(pin) << pin.error();
        log->take();
    }
    // The id defaults to the fixture's session, so passing a fresh uuid plays a caller from
    // another join.
    Result<Json> control(const char* message, std::optional<Uuid> id = std::nullopt) {
        auto parsed = parse_control(Json::parse(message));
        EXPECT_TRUE(parsed);
        return apply_room_control(id.value_or(session), *parsed);
    }
    // The voice_control command that both push-to-talk and the user's mute produce.
    static Json mute(bool on) {
        return Json{{"op", "voice_control"}, {"command", {{"op", "voice_mute"}, {"on", on}}}};
    }
};

TEST_F(RoomStateTest, StartGreetsTheEndpointAndAllowsOneRoom) {
    log->replies["init"] = Json{{"pin", {{"identity", uuid_bytes(device)}, {"public_key", "pk"}}}};
    auto pin = init_native_room(device, session, generation);
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_EQ(*pin, (Json{{"identity", uuid_bytes(device)}, {"public_key", "pk"}}));
    // The init command carries only the device identity; the session and generation stay on the
    // desktop side.
    EXPECT_EQ(log->take(), (std::vector<Json>{Json{{"op", "init"}, {"identity", uuid_bytes(device)}}}));

    // The second start is refused before a new endpoint is launched, so launched stays at 1.
    auto second = init_native_room(new_uuid_v4(), new_uuid_v4(), generation);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Leave the current native room first");
    EXPECT_EQ(log->launched, 1);
    EXPECT_TRUE(is_room_current(session, generation));
    // A room is current only while both the session and the generation it opened with still match.
    EXPECT_FALSE(is_room_current(session, generation + 1));

    close_native_room(new_uuid_v4());  // another join's id closes nothing
    EXPECT_TRUE(is_room_current(session, generation));
    close_native_room(session);
    EXPECT_FALSE(is_room_current(session, generation));
    // Closing destroys the one endpoint, which the destructor counts.
    EXPECT_EQ(log->released, 1);
}

TEST_F(RoomStateTest, FailedStartLeavesNoRoom) {
    // The generation passed is one past what the service reports, so the start is refused before
    // any endpoint is launched.
    auto moved = init_native_room(device, session, generation + 1);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Zarvel session changed");
    EXPECT_EQ(log->launched, 0);

    log->replies["init"] = fail("Native room response deadline");
    auto failed = init_native_room(device, session, generation);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Native room response deadline");
    // The endpoint launched for the failing start is destroyed again and no room is kept.
    EXPECT_EQ(log->released, 1);
    EXPECT_FALSE(is_room_current(session, generation));

    // No pin in the reply: null, which the admission body turns into null device and key.
    log->replies["init"] = Json::object();
    auto bare = init_native_room(device, session, generation);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->is_null());
}

TEST_F(RoomStateTest, ConnectAndRenewCommandsAndTheirChecks) {
    open_room();
    const Uuid room_id = *parse_uuid("0f0f0f0f-0000-4000-8000-000000000001");
    const Uuid user = *parse_uuid("0f0f0f0f-0000-4000-8000-000000000002");
    auto connected = connect_native_room(session, "ws://h/media/ws", "ticket-1", std::nullopt, room_id, user);
    ASSERT_TRUE(connected) << connected.error();
    // The answer is built from the room's session and own device, not taken from the endpoint's
    // null reply.
    EXPECT_EQ(*connected, (Json{{"session_id", session.to_string()}, {"own_device", uuid_bytes(device)}}));
    Json key = Json::array();
    for (auto b :
         {0x2e, 0x45, 0x5c, 0x48, 0xc5, 0x74, 0x6b, 0x1d, 0xc9, 0xb5, 0x52, 0x1a, 0x5d, 0x98, 0xa3, 0xe6,
          0x36, 0xfa, 0xca, 0x42, 0x53, 0x84, 0x0b, 0x30, 0x71, 0xa4, 0x5b, 0x21, 0x5b, 0xd5, 0x5e, 0x14})
        key.push_back(b);
    // The expected authorities hold one 32-entry array, so of the three comma-separated entries in
    // SetUp only one survives parsing.
    EXPECT_EQ(log->take(), (std::vector<Json>{Json{{"op", "room_connect"},
                                                   {"url", "ws://h/media/ws"},
                                                   {"ticket", "ticket-1"},
                                                   {"vouch", nullptr},
                                                   {"authorities", {key}},
                                                   {"room_id", uuid_bytes(room_id)},
                                                   {"user_id", uuid_bytes(user)}}}));

    log->replies["room_renew"] = Json{{"renewed", 1}, {"session_id", "stale"}};
    auto renewed = renew_native_room_ticket(session, "ticket-2", std::string("v"));
    ASSERT_TRUE(renewed);
    EXPECT_EQ((*renewed)["renewed"], 1);
    // The reply's other keys pass through, but its session_id is overwritten with the room's own
    // session string.
    EXPECT_EQ((*renewed)["session_id"], session.to_string());
    EXPECT_EQ(log->take(),
              (std::vector<Json>{Json{{"op", "room_renew"}, {"ticket", "ticket-2"}, {"vouch", "v"}}}));

    auto other = renew_native_room_ticket(new_uuid_v4(), "t", std::nullopt);
    ASSERT_FALSE(other);
    // A different session id is refused without touching the room.
    EXPECT_EQ(other.error(), "Native room changed");

    log->replies["room_renew"] = Json::array({1});
    auto odd = renew_native_room_ticket(session, "t", std::nullopt);
    ASSERT_FALSE(odd);  // an array cannot take the two keys
    // A reply that cannot take the two keys fails the call but leaves the room open.
    EXPECT_TRUE(is_room_current(session, generation));

    // Bumping the generation makes the next call notice the change, close the room and release its
    // endpoint, so connect afterwards finds no room.
    ++generation;
    auto moved = renew_native_room_ticket(session, "t", std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Zarvel session changed; native room closed");
    EXPECT_EQ(log->released, 1);
    auto gone = connect_native_room(session, "u", "t", std::nullopt, room_id, user);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Join the native room first");
}

TEST_F(RoomStateTest, ControlNeedsThisSessionsRoom) {
    auto none = control(R"({"kind":"status"})");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Join the native room first");

    open_room();
    auto answer = control(R"({"kind":"status"})");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"session_id", session.to_string()}, {"own_device", uuid_bytes(device)}}));

    // Status for another session is refused, but leave for another session succeeds with a
    // closed-room answer and leaves this room open.
    auto other = control(R"({"kind":"status"})", new_uuid_v4());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Native room changed");
    auto leave_other = control(R"({"kind":"leave"})", new_uuid_v4());
    ASSERT_TRUE(leave_other);
    EXPECT_EQ(*leave_other, (Json{{"room", nullptr}, {"connected", false}}));
    EXPECT_TRUE(is_room_current(session, generation));

    // An endpoint error leaves the room in place.
    log->replies["unpublish"] = fail("Nothing published");
    auto failed = control(R"({"kind":"unpublish"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Nothing published");
    EXPECT_TRUE(is_room_current(session, generation));

    // System audio is shared without the desktop program's own sound.
    ASSERT_TRUE(control(R"({"kind":"publish","source_id":"fixture","codec":"h264","audio":true})"));
    auto sent = log->take();
    // Publishing with audio sends the publish first and the audio start last; only the last one is
    // checked here.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back()["source"]["exclude_pid"], 99);

    // The first call after the session change closes the room and says so; later calls only see
    // that no room exists.
    ++generation;
    auto moved = control(R"({"kind":"status"})");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Zarvel session changed; native room closed");
    auto after = control(R"({"kind":"status"})");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Join the native room first");

    // Leaving with no room open still succeeds with the closed-room answer.
    auto leave = control(R"({"kind":"leave"})");
    ASSERT_TRUE(leave);
    EXPECT_EQ(*leave, (Json{{"room", nullptr}, {"connected", false}}));
}

TEST_F(RoomStateTest, CommandChecksTheWindowAndTheSessionId) {
    open_room();
    // The window name is checked before anything else; only the main window is let through.
    auto window =
        run_task(media_room_control("zarvel-tray-panel", session.to_string(), control::CameraDevices{}));
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), "Zarvel account commands are only available in the main window");
    // Every kind, including the camera list that needs no room, is refused on an unreadable
    // session id, so the id check comes before the kind is looked at.
    for (Control m :
         {Control(control::Leave{}), Control(control::CameraDevices{}), Control(control::Status{})}) {
        auto bad = run_task(media_room_control("main", "not-a-uuid", m));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "Native room session identifier");
    }
    // A braced session id is read as the same id as the bare one.
    auto braced = run_task(media_room_control("main", "{" + session.to_string() + "}", control::Status{}));
    EXPECT_TRUE(braced) << braced.error();
    // The camera list needs no room (none is attached here, or the machine's own).
    auto cameras = run_task(media_room_control("main", new_uuid_v4().to_string(), control::CameraDevices{}));
    ASSERT_TRUE(cameras) << cameras.error();
    EXPECT_TRUE((*cameras)["cameras"].is_array());
    // An unrelated session id still gets the camera list, and the answer holds that one key.
    EXPECT_EQ(cameras->size(), 1u);
}

TEST_F(RoomStateTest, PushToTalkSequences) {
    set_push_to_talk_pressed(true);  // no room: nothing
    open_room();
    set_push_to_talk_pressed(true);  // push-to-talk off: not recorded
    EXPECT_TRUE(log->take().empty());

    // Joining in push-to-talk mode sends the join and then a mute, because the key counts as up at
    // the start of a join.
    ASSERT_TRUE(control(R"({"kind":"voice_join","push_to_talk":true})"));
    auto joined = log->take();
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_EQ(joined[0]["op"], "voice_join");
    EXPECT_EQ(joined[1], mute(true));

    // Press sends unmute, a repeated press sends nothing, release sends mute again.
    set_push_to_talk_pressed(true);
    set_push_to_talk_pressed(true);  // unchanged: nothing
    set_push_to_talk_pressed(false);
    EXPECT_EQ(log->take(), (std::vector<Json>{mute(false), mute(true)}));

    // The user's mute wins over a held key.
    ASSERT_TRUE(control(R"({"kind":"voice_mute","on":true})"));
    // With the user's mute on, the press still sends mute(true); clearing the user's mute while
    // the key is held sends mute(false), and the release sends mute(true), which gives the four
    // commands below.
    set_push_to_talk_pressed(true);
    ASSERT_TRUE(control(R"({"kind":"voice_mute","on":false})"));
    set_push_to_talk_pressed(false);
    EXPECT_EQ(log->take(), (std::vector<Json>{mute(true), mute(true), mute(false), mute(true)}));

    // Superseded: with the mode off, key changes are not recorded; turning it on uses the last one.
    set_push_to_talk_pressed(true);
    ASSERT_TRUE(control(R"({"kind":"voice_push_to_talk","enabled":false})"));
    set_push_to_talk_pressed(false);
    ASSERT_TRUE(control(R"({"kind":"voice_push_to_talk","enabled":true})"));
    EXPECT_EQ(log->take(), (std::vector<Json>{mute(false), mute(false), mute(false)}));

    // A failed mute keeps the flag it set.
    log->replies["voice_control"] = fail("Endpoint busy");
    // The mute(true) is sent and fails, yet the key is recorded as up.
    set_push_to_talk_pressed(false);
    log->replies.erase("voice_control");
    set_push_to_talk_pressed(false);  // already recorded as up: nothing
    EXPECT_EQ(log->take(), (std::vector<Json>{mute(true)}));

    // A new voice_join starts with the key up again.
    set_push_to_talk_pressed(true);
    ASSERT_TRUE(control(R"({"kind":"voice_join","push_to_talk":true})"));
    auto rejoined = log->take();
    ASSERT_EQ(rejoined.size(), 3u);
    EXPECT_EQ(rejoined[2], mute(true));
}

TEST_F(RoomStateTest, BrokenStateAnswersItsSentence) {
    // Death tests in threadsafe style re-run the test binary for the child, so the poisoned state
    // stays in that child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            open_room();
            native_room_state().poison();
            auto c = control(R"({"kind":"status"})");
            auto s = init_native_room(device, session, generation);
            set_push_to_talk_pressed(true);
            close_native_room(std::nullopt);
            const bool ok = !c && c.error() == "Native room state" && !s &&
                            s.error() == "Native room state" && !is_room_current(session, generation);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CameraNames, TrimmedBoundedAndUsable) {
    // Kept are the trimmed first name, the 256-character name and the last entry with its
    // surrounding bytes trimmed; the blank names, the 257-character name and the two-byte entry
    // are dropped.
    std::vector<std::string> names = {
        "  Front Camera \t",           "   ", "", std::string(257, 'c'), std::string(256, 'd'), "\xff\xfe",
        "\xe3\x80\x80Wide\xe3\x80\x80"};
    for (int i = 0; i < 40; ++i) names.push_back("cam " + std::to_string(i));
    auto usable = usable_camera_names(names);
    // Three names pass before the forty generated ones and the list stops at 32, so cam 0 through
    // cam 28 fill the remaining 29 places.
    ASSERT_EQ(usable.size(), 32u);
    EXPECT_EQ(usable[0], "Front Camera");
    EXPECT_EQ(usable[1], std::string(256, 'd'));
    EXPECT_EQ(usable[2], "Wide");
    EXPECT_EQ(usable[3], "cam 0");
    EXPECT_EQ(usable[31], "cam 28");
}

TEST(Authorities, TrimmedExactAndAtMostFour) {
    const std::string k(64, 'a');
    // Five valid 64-character keys give four, so keys beyond the fourth are dropped.
    EXPECT_EQ(parse_authorities(k + "," + k + "," + k + "," + k + "," + k).size(), 4u);
    // Only the trimmed first key is kept: x is too short, the 63-character entry is one short, and
    // the run of g is not hexadecimal.
    EXPECT_EQ(parse_authorities(" " + k + " ,x," + std::string(63, 'a') + "," + std::string(64, 'g')).size(),
              1u);
    EXPECT_TRUE(parse_authorities("").empty());
}

}  // namespace
}  // namespace zarvel::media_room
