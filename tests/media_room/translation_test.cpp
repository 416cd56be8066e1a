// Every control kind as the endpoint commands it sends, and the limits refused before anything is sent.
#include "desktop/src/media_room/translation.hpp"

#include <map>

#include <gtest/gtest.h>

#include "tests/media_room/case_names.hpp"

#include "desktop/src/media_room/endpoint_ids.hpp"

namespace zarvel::media_room {
namespace {

// The two share ids differ in one digit; share_b appears in the scripted status as both a
// publication and a camera, share_a only as a publication.
const char* const share_a = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const char* const share_b = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
const Uuid device = *parse_uuid("00112233-4455-6677-8899-aabbccddeeff");

// Gives the byte-array form of an id that the commands carry, for building expected values.
Json bytes_of(const char* uuid) {
    return uuid_bytes(*parse_uuid(uuid));
}

// Records what is sent and answers each op from a script (null when the script has nothing).
struct FakeEndpoint {
    std::vector<Json> sent;
    std::map<std::string, Result<Json>> replies;

    // Runs on the test's thread only, so no lock guards the recorded commands.
    Result<Json> operator()(const Json& command) {
        sent.push_back(command);
        auto it = replies.find(command.at("op").get<std::string>());
        if (it == replies.end()) return Json(nullptr);
        return it->second;
    }
};

// The id fixture resolves to a default source, which a publish turns into generated frames;
// grant-1 resolves to a window capture with its window and process id; any other id fails the way
// a stale source choice does.
class GrantedWindow final : public SourceGrants {
public:
    Result<PreviewSource> resolve(std::string_view id) override {
        if (id == "fixture") return PreviewSource{};
        if (id == "grant-1") return PreviewSource{false, 0x3a00007, 4242};
        return fail("Choose a source again");
    }
};

// The context points back at members of this Room, so the Room is used where it was built;
// own_process_id 777 comes back as exclude_pid when a publish asks for system audio.
struct Room {
    FakeEndpoint endpoint;
    VoiceFlags voice;
    GrantedWindow grants;
    ControlContext context;
    Room() {
        context.send = [this](const Json& c) { return endpoint(c); };
        context.own_device = device;
        context.voice = &voice;
        context.sources = &grants;
        context.own_process_id = 777;
    }
    // Parses the message first and then translates it; a parse failure is reported with the
    // message text.
    Result<Json> run(const char* message) {
        auto parsed = parse_control(Json::parse(message));
        EXPECT_TRUE(parsed) << message;
        return control_to_room_command(*parsed, context);
    }
};

// A new share id is random: check its shape and blank it out for the comparison.
Json without_share_id(Json command, const char* key) {
    Json& share = command.at(key);
    EXPECT_TRUE(share.at("id").is_array());
    EXPECT_EQ(share.at("id").size(), 16u);
    share.erase("id");
    return command;
}

// Two publications and one camera, the camera sharing share_b's id; watch and watch_cameras look
// their ids up in this reply.
Json status_with_shares() {
    Json pub_a{{"id", bytes_of(share_a)}, {"owner", "x"}, {"codec", "h264"}};
    Json pub_b{{"id", bytes_of(share_b)}, {"owner", "y"}};
    Json cam{{"id", bytes_of(share_b)}, {"kind", "camera"}};
    return Json{{"room", {{"publications", {pub_a, pub_b}}, {"cameras", {cam}}}}};
}

// One control message and the exact endpoint commands it must produce, in order.
struct Sent {
    const char* message;
    std::vector<Json> commands;
};

class Translation : public ::testing::TestWithParam<Sent> {};

TEST_P(Translation, SendsExactly) {
    Room room;
    // The status reply is scripted even for kinds that never ask for it, so an unexpected status
    // request would show up as an extra command.
    room.endpoint.replies["status"] = status_with_shares();
    auto answer = room.run(GetParam().message);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(room.endpoint.sent, GetParam().commands) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, Translation,
    ::testing::Values(
        Sent{R"({"kind":"status"})", {Json{{"op", "status"}}}},
        Sent{R"({"kind":"watch","audio":true})",
             {Json{{"op", "status"}}, Json{{"op", "subscribe"},
                                           {"shares", Json::array()},
                                           {"audio", true},
                                           {"playback", true},
                                           {"audible", true},
                                           {"page", false}}}},
        Sent{
            R"({"kind":"watch","share_id":"{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}","audio":false,"page":true})",
            {Json{{"op", "status"}}, Json{{"op", "subscribe"},
                                          {"shares", {status_with_shares()["room"]["publications"][1]}},
                                          {"audio", false},
                                          {"playback", false},
                                          {"audible", false},
                                          {"page", true}}}},
        Sent{R"({"kind":"share_volume","volume":255})", {Json{{"op", "share_volume"}, {"volume", 200}}}},
        Sent{R"({"kind":"share_volume","volume":200})", {Json{{"op", "share_volume"}, {"volume", 200}}}},
        Sent{R"({"kind":"share_volume","volume":0})", {Json{{"op", "share_volume"}, {"volume", 0}}}},
        Sent{R"({"kind":"page_behind","share_id":"6ba7b8109dad11d180b400c04fd430c8"})",
             {Json{{"op", "page_behind"}, {"share", bytes_of(share_a)}}}},
        Sent{
            R"({"kind":"frames","share_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","since":18446744073709551615})",
            {Json{{"op", "frames"}, {"share", bytes_of(share_a)}, {"since", 18446744073709551615ull}}}},
        Sent{R"({"kind":"room_message","body":{"text":"hi","n":[1,null]}})",
             {Json{{"op", "room_message"}, {"body", {{"text", "hi"}, {"n", {1, nullptr}}}}}}},
        Sent{R"({"kind":"room_message","body":null})", {Json{{"op", "room_message"}, {"body", nullptr}}}},
        Sent{R"({"kind":"room_messages","since":42})", {Json{{"op", "room_messages"}, {"since", 42}}}},
        Sent{R"({"kind":"stop"})", {Json{{"op", "stop"}}}},
        Sent{R"({"kind":"unpublish"})", {Json{{"op", "unpublish"}}}},
        Sent{R"({"kind":"camera_off"})", {Json{{"op", "camera_unpublish"}}}},
        Sent{R"({"kind":"watch_cameras","cameras":[]})",
             {Json{{"op", "status"}}, Json{{"op", "camera_watch"}, {"cameras", Json::array()}}}},
        Sent{R"({"kind":"watch_cameras","cameras":[{"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","layer":1},
                 ["6ba7b811-9dad-11d1-80b4-00c04fd430c8"]]})",
             {Json{{"op", "status"}},
              Json{{"op", "camera_watch"},
                   {"cameras",
                    {Json{{"camera", status_with_shares()["room"]["cameras"][0]}, {"small", true}},
                     Json{{"camera", status_with_shares()["room"]["cameras"][0]}, {"small", false}}}}}}},
        Sent{R"({"kind":"camera_frames","cameras":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","since":9},
                 ["6ba7b811-9dad-11d1-80b4-00c04fd430c8"]]})",
             {Json{{"op", "camera_frames"},
                   {"cameras",
                    {Json{{"id", bytes_of(share_a)}, {"since", 9}},
                     Json{{"id", bytes_of(share_b)}, {"since", 0}}}}}}},
        Sent{R"({"kind":"camera_behind","id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})",
             {Json{{"op", "camera_behind"}, {"id", bytes_of(share_a)}}}},
        // voice kinds
        Sent{R"({"kind":"voice_join"})",
             {Json{{"op", "voice_join"},
                   {"options",
                    {{"source", "microphone"},
                     {"playback", true},
                     {"input", nullptr},
                     {"output", nullptr},
                     {"echo_cancellation", true},
                     {"noise_suppression", true}}}}}},
        Sent{R"({"kind":"voice_join","input":"Mic","output":"Speakers","echo_cancellation":false,
                 "noise_suppression":false,"push_to_talk":true})",
             {Json{{"op", "voice_join"},
                   {"options",
                    {{"source", "microphone"},
                     {"playback", true},
                     {"input", "Mic"},
                     {"output", "Speakers"},
                     {"echo_cancellation", false},
                     {"noise_suppression", false}}}},
              Json{{"op", "voice_control"}, {"command", {{"op", "voice_mute"}, {"on", true}}}}}},
        Sent{R"({"kind":"voice_leave"})", {Json{{"op", "voice_leave"}}}},
        Sent{R"({"kind":"voice_mute","on":true})",
             {Json{{"op", "voice_control"}, {"command", {{"op", "voice_mute"}, {"on", true}}}}}},
        Sent{R"({"kind":"voice_deafen","on":true})",
             {Json{{"op", "voice_control"}, {"command", {{"op", "voice_deafen"}, {"on", true}}}}}},
        Sent{R"({"kind":"voice_volumes","output":150,"members":[["6ba7b810-9dad-11d1-80b4-00c04fd430c8",80],
                 ["6BA7B810-9DAD-11D1-80B4-00C04FD430C8",65535]]})",
             {Json{{"op", "voice_control"},
                   {"command",
                    {{"op", "voice_volumes"},
                     {"output", 150},
                     {"members",
                      {Json::array({bytes_of(share_a), 80}), Json::array({bytes_of(share_a), 65535})}}}}}}},
        Sent{R"({"kind":"voice_volumes","output":3})",
             {Json{{"op", "voice_control"},
                   {"command", {{"op", "voice_volumes"}, {"output", 3}, {"members", Json::array()}}}}}},
        Sent{R"({"kind":"voice_devices"})",
             {Json{{"op", "voice_control"}, {"command", {{"op", "voice_devices"}}}}}},
        Sent{R"({"kind":"voice_select_devices","input":"a very long name that has no limit here"})",
             {Json{{"op", "voice_control"},
                   {"command",
                    {{"op", "voice_select_devices"},
                     {"input", "a very long name that has no limit here"},
                     {"output", nullptr}}}}}},
        Sent{R"({"kind":"voice_push_to_talk","enabled":false})",
             {Json{{"op", "voice_control"}, {"command", {{"op", "voice_mute"}, {"on", false}}}}}}),
    [](const auto& info) { return test::case_name(info.index, info.param.message); });

// Upper-case hex in the 64-character fingerprint is sent as it was given, not lower-cased.
TEST(Translation, VerifySendsTheFingerprintUnchanged) {
    Room room;
    const std::string upper = "ABCDEF0123456789" + std::string(48, 'a');
    auto answer = room.run(("{\"kind\":\"verify\",\"fingerprint\":\"" + upper + "\"}").c_str());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(room.endpoint.sent, (std::vector<Json>{Json{{"op", "room_verify"}, {"fingerprint", upper}}}));
}

// Across these publishes the frame count is fps × 43200 (15 → 648000, 60 → 2592000, 30 → 1296000)
// and the width is height × 16 / 9 (720 → 1280, 2160 → 3840, 1080 → 1920).
TEST(Translation, PublishDescribesTheShare) {
    Room room;
    ASSERT_TRUE(room.run(R"({"kind":"publish","source_id":"fixture","codec":"h264","audio":false})"));
    ASSERT_EQ(room.endpoint.sent.size(), 1u);
    EXPECT_EQ(without_share_id(room.endpoint.sent[0], "share"), (Json{{"op", "publish"},
                                                                      {"share",
                                                                       {{"owner", uuid_bytes(device)},
                                                                        {"codec", "h264"},
                                                                        {"width", 1280},
                                                                        {"height", 720},
                                                                        {"fps", 15},
                                                                        {"layers", 2}}},
                                                                      {"frames", 648000},
                                                                      {"source", "generated"},
                                                                      {"capture_window", nullptr},
                                                                      {"capture_pid", nullptr}}));

    Room window;
    // A granted window source publishes a capture with its window and process id, and audio true
    // adds a system audio start that leaves out process 777.
    ASSERT_TRUE(window.run(
        R"({"kind":"publish","source_id":"grant-1","codec":"hevc","audio":true,"height":2160,"fps":60})"));
    ASSERT_EQ(window.endpoint.sent.size(), 2u);
    EXPECT_EQ(without_share_id(window.endpoint.sent[0], "share"), (Json{{"op", "publish"},
                                                                        {"share",
                                                                         {{"owner", uuid_bytes(device)},
                                                                          {"codec", "hevc"},
                                                                          {"width", 3840},
                                                                          {"height", 2160},
                                                                          {"fps", 60},
                                                                          {"layers", 2}}},
                                                                        {"frames", 2592000},
                                                                        {"source", "capture"},
                                                                        {"capture_window", 0x3a00007},
                                                                        {"capture_pid", 4242}}));
    EXPECT_EQ(window.endpoint.sent[1],
              (Json{{"op", "start_audio"}, {"source", {{"kind", "system"}, {"exclude_pid", 777}}}}));

    // Every publish gets a share id of its own.
    ASSERT_TRUE(window.run(
        R"({"kind":"publish","source_id":"fixture","codec":"h264","audio":false,"height":1080,"fps":30})"));
    EXPECT_NE(window.endpoint.sent[2]["share"]["id"], window.endpoint.sent[0]["share"]["id"]);
    EXPECT_EQ(window.endpoint.sent[2]["share"]["width"], 1920);
    EXPECT_EQ(window.endpoint.sent[2]["frames"], 1296000);
}

// When the system audio start fails after a successful publish, a stop is sent, the stop's own
// failure is dropped, and the audio error is returned.
TEST(Translation, FailedSystemAudioStopsTheShare) {
    Room room;
    room.endpoint.replies["publish"] = Json{{"published", true}};
    room.endpoint.replies["start_audio"] = fail("No loopback device");
    room.endpoint.replies["stop"] = fail("ignored");
    auto answer = room.run(R"({"kind":"publish","source_id":"fixture","codec":"h264","audio":true})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No loopback device");
    ASSERT_EQ(room.endpoint.sent.size(), 3u);
    EXPECT_EQ(room.endpoint.sent[2], (Json{{"op", "stop"}}));

    Room ok;
    ok.endpoint.replies["publish"] = Json{{"published", true}};
    ok.endpoint.replies["start_audio"] = Json{{"audio", 1}};
    auto answer2 = ok.run(R"({"kind":"publish","source_id":"fixture","codec":"h264","audio":true})");
    ASSERT_TRUE(answer2);
    // On success the answer is the publish reply, not the audio reply.
    EXPECT_EQ(*answer2, (Json{{"published", true}}));
}

// The plain camera_on uses h264 at 1280×720 and 30 fps from the named device; generated true
// switches the source and sets device to null even though a name was given.
TEST(Translation, CameraOnDescribesTheCamera) {
    Room room;
    ASSERT_TRUE(room.run(R"({"kind":"camera_on","device":"USB Camera"})"));
    ASSERT_TRUE(
        room.run(R"({"kind":"camera_on","device":"USB Camera","generated":true,"height":360,"fps":15})"));
    ASSERT_EQ(room.endpoint.sent.size(), 2u);
    EXPECT_EQ(without_share_id(room.endpoint.sent[0], "camera"), (Json{{"op", "camera_publish"},
                                                                       {"camera",
                                                                        {{"owner", uuid_bytes(device)},
                                                                         {"codec", "h264"},
                                                                         {"width", 1280},
                                                                         {"height", 720},
                                                                         {"fps", 30},
                                                                         {"layers", 2},
                                                                         {"kind", "camera"}}},
                                                                       {"frames", 1296000},
                                                                       {"source", "capture"},
                                                                       {"device", "USB Camera"}}));
    EXPECT_EQ(without_share_id(room.endpoint.sent[1], "camera"), (Json{{"op", "camera_publish"},
                                                                       {"camera",
                                                                        {{"owner", uuid_bytes(device)},
                                                                         {"codec", "h264"},
                                                                         {"width", 640},
                                                                         {"height", 360},
                                                                         {"fps", 15},
                                                                         {"layers", 2},
                                                                         {"kind", "camera"}}},
                                                                       {"frames", 648000},
                                                                       {"source", "generated"},
                                                                       {"device", nullptr}}));
}

struct Refused {
    const char* message;
    const char* error;
    // Watch and watch_cameras send status before their ids are checked, so their refusals come
    // after one command; the other kinds are refused with nothing sent.
    std::size_t sent_before;  // endpoint commands sent before the refusal
};

class Limits : public ::testing::TestWithParam<Refused> {};

TEST_P(Limits, RefusedWithTheirSentence) {
    Room room;
    room.endpoint.replies["status"] = status_with_shares();
    auto answer = room.run(GetParam().message);
    ASSERT_FALSE(answer) << GetParam().message;
    EXPECT_EQ(answer.error(), GetParam().error);
    EXPECT_EQ(room.endpoint.sent.size(), GetParam().sent_before) << GetParam().message;
}

// Builds watch_cameras and camera_frames messages with n entries, all naming share_b.
std::string tiles(int n) {
    std::string out = R"({"kind":"watch_cameras","cameras":[)";
    for (int i = 0; i < n; ++i)
        out += std::string(i ? "," : "") + R"({"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8"})";
    return out + "]}";
}
std::string fetches(int n) {
    std::string out = R"({"kind":"camera_frames","cameras":[)";
    for (int i = 0; i < n; ++i)
        out += std::string(i ? "," : "") + R"({"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8"})";
    return out + "]}";
}
// With 25 tiles and 26 fetches accepted, these are one past each limit.
const std::string tiles_26 = tiles(26);
const std::string fetches_27 = fetches(27);
const std::string long_input = R"({"kind":"voice_join","input":")" + std::string(257, 'x') + R"("})";
const std::string long_camera = R"({"kind":"camera_on","device":")" + std::string(257, 'x') + R"("})";

INSTANTIATE_TEST_SUITE_P(
    Table, Limits,
    ::testing::Values(
        Refused{R"({"kind":"verify","fingerprint":"abc"})", "Invalid room verification code", 0},
        Refused{R"({"kind":"watch","share_id":"nope","audio":true})", "Share identifier", 1},
        Refused{R"({"kind":"watch","share_id":"6ba7b812-9dad-11d1-80b4-00c04fd430c8","audio":true})",
                "Share stopped", 1},
        Refused{R"({"kind":"page_behind","share_id":"x"})", "Share identifier", 0},
        Refused{R"({"kind":"frames","share_id":"x","since":1})", "Share identifier", 0},
        Refused{R"({"kind":"publish","source_id":"fixture","codec":"H264","audio":false})",
                "Unsupported native video format", 0},
        Refused{R"({"kind":"publish","source_id":"fixture","codec":"vp8","audio":false})",
                "Unsupported native video format", 0},
        Refused{R"({"kind":"publish","source_id":"fixture","codec":"h264","audio":false,"height":480})",
                "Unsupported share size", 0},
        Refused{R"({"kind":"publish","source_id":"fixture","codec":"h264","audio":false,"fps":25})",
                "Unsupported share frame rate", 0},
        Refused{R"({"kind":"publish","source_id":"window:5","codec":"h264","audio":false})",
                "Choose a source again", 0},
        Refused{R"({"kind":"camera_on","height":1080})", "Unsupported camera size", 0},
        Refused{R"({"kind":"camera_on","fps":60})", "Unsupported camera frame rate", 0},
        Refused{R"({"kind":"camera_on","device":""})", "Camera name", 0},
        Refused{R"({"kind":"camera_on","device":"","generated":true})", "Camera name", 0},
        Refused{long_camera.c_str(), "Camera name", 0}, Refused{tiles_26.c_str(), "Too many cameras", 0},
        Refused{fetches_27.c_str(), "Too many cameras", 0},
        Refused{R"({"kind":"watch_cameras","cameras":[{"id":"bad"}]})", "Camera identifier", 1},
        Refused{
            R"({"kind":"watch_cameras","cameras":[{"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","layer":2}]})",
            "Camera layer", 1},
        Refused{R"({"kind":"watch_cameras","cameras":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}]})",
                "Camera stopped", 1},
        Refused{
            R"({"kind":"camera_frames","cameras":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"},{"id":"x"}]})",
            "Camera identifier", 0},
        Refused{R"({"kind":"camera_behind","id":"x"})", "Camera identifier", 0},
        Refused{long_input.c_str(), "Audio device name", 0},
        Refused{R"({"kind":"voice_volumes","members":[["6ba7b810-9dad-11d1-80b4-00c04fd430c8",1],["x",2]]})",
                "Member identifier", 0}),
    [](const auto& info) { return test::case_name(info.index, info.param.message); });

TEST(Translation, VerificationCodeLengthsAndCameraCounts) {
    // Fingerprints one short of 64 characters and one over are both refused.
    for (std::size_t n : {63u, 65u}) {
        Room room;
        auto answer =
            room.run(("{\"kind\":\"verify\",\"fingerprint\":\"" + std::string(n, 'a') + "\"}").c_str());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Invalid room verification code");
    }
    Room bad;
    // Right length but one non-hexadecimal character: refused before anything is sent.
    auto answer =
        bad.run(("{\"kind\":\"verify\",\"fingerprint\":\"" + std::string(63, 'a') + "g\"}").c_str());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(bad.endpoint.sent.empty());

    Room room;
    room.endpoint.replies["status"] = status_with_shares();
    EXPECT_TRUE(room.run(tiles(25).c_str()));
    EXPECT_TRUE(room.run(fetches(26).c_str()));
}

// With no room in the status, watch answers that there are no shares, while watch_cameras finds no
// camera and answers that it has stopped.
TEST(Translation, StatusWithoutSharesOrCameras) {
    Room room;
    room.endpoint.replies["status"] = Json{{"room", nullptr}};
    auto answer =
        room.run(R"({"kind":"watch","share_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","audio":true})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No room shares");
    auto cams =
        room.run(R"({"kind":"watch_cameras","cameras":[{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}]})");
    ASSERT_FALSE(cams);
    EXPECT_EQ(cams.error(), "Camera stopped");

    // An endpoint error is answered unchanged and nothing follows it.
    Room failing;
    failing.endpoint.replies["status"] = fail("Native room response deadline");
    auto watched = failing.run(R"({"kind":"watch","audio":true})");
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error(), "Native room response deadline");
    // Only the status request was sent; the subscribe never followed.
    EXPECT_EQ(failing.endpoint.sent.size(), 1u);
}

// The mute rule across push-to-talk mode, the key and the user's mute.
TEST(VoiceFlagsRule, MuteCommandsFollowTheRule) {
    Room room;
    auto last_mute = [&]() { return room.endpoint.sent.back()["command"]["on"].get<bool>(); };

    // The push-to-talk join turns the mode on with the key up and the user unmuted, so it sends
    // mute(true).
    ASSERT_TRUE(room.run(R"({"kind":"voice_join","push_to_talk":true})"));
    EXPECT_EQ(room.voice, (VoiceFlags{false, true, false}));
    EXPECT_TRUE(last_mute());

    room.voice.ptt_pressed = true;  // as the key entry records it
    // The user's mute wins over the held key, and clearing it lets the held key unmute.
    ASSERT_TRUE(room.run(R"({"kind":"voice_mute","on":true})"));
    EXPECT_TRUE(last_mute());
    ASSERT_TRUE(room.run(R"({"kind":"voice_mute","on":false})"));
    EXPECT_FALSE(last_mute());

    // With the mode off, the mute follows the user's flag alone: false, then true once muted is
    // set.
    ASSERT_TRUE(room.run(R"({"kind":"voice_push_to_talk","enabled":false})"));
    EXPECT_FALSE(last_mute());
    room.voice.muted = true;
    ASSERT_TRUE(room.run(R"({"kind":"voice_push_to_talk","enabled":false})"));
    EXPECT_TRUE(last_mute());

    // voice_leave keeps the mute; the next voice_join re-sends it.
    ASSERT_TRUE(room.run(R"({"kind":"voice_leave"})"));
    const std::size_t before = room.endpoint.sent.size();
    ASSERT_TRUE(room.run(R"({"kind":"voice_join"})"));
    // The join without push-to-talk still sends the kept mute right after the join command.
    ASSERT_EQ(room.endpoint.sent.size(), before + 2);
    EXPECT_TRUE(last_mute());

    // A refused join changes no flag; a failed join keeps the flags it set.
    const VoiceFlags kept = room.voice;
    EXPECT_FALSE(room.run(long_input.c_str()));
    EXPECT_EQ(room.voice, kept);
    room.endpoint.replies["voice_join"] = fail("No microphone");
    // The failing join turns push-to-talk mode on before the endpoint refuses it, and the mode
    // stays on.
    auto failed = room.run(R"({"kind":"voice_join","push_to_talk":true})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No microphone");
    EXPECT_TRUE(room.voice.ptt_mode);
}

}  // namespace
}  // namespace zarvel::media_room
