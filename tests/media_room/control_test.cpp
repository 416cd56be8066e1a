/*
 * Checks parse_control, which turns a JSON control message into the Control variant or an error
 * text. A parameterized table covers the tag, unknown keys, nulls, integer ranges, the nested list
 * shapes and the positional array form. Each table case is named by case_name from its index and
 * JSON text. Further tests check the defaults of absent fields, that values pass through
 * unchanged, what the error texts name, and convert_member_volumes.
 */
#include "desktop/src/media_room/control.hpp"

#include <gtest/gtest.h>

#include "tests/media_room/case_names.hpp"

namespace zarvel::media_room {
namespace {

using namespace control;

// Json::parse throws on malformed text, so every case here must be valid JSON; only
// parse_control's acceptance is tested.
Result<Control> parse(const char* text) {
    return parse_control(Json::parse(text));
}

struct Case {
    const char* json;
    bool accepted;
};

class ControlReader : public ::testing::TestWithParam<Case> {};

TEST_P(ControlReader, AcceptsOrRefuses) {
    const Case& c = GetParam();
    auto parsed = parse(c.json);
    // On acceptance the message prints "accepted"; otherwise it prints the parser's error text,
    // which helps identify a failing case.
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.json << " -> " << (parsed ? "accepted" : parsed.error());
}

// Rules the table fixes: the tag must match exactly, case and spacing included. Kinds without
// fields ignore extra keys, while kinds with fields refuse them. Fields that have a default when
// absent still refuse an explicit null (push_to_talk, page, generated). Optional fields accept
// null (share_id, height, fps, input). Integers must be written as plain integers in their width:
// volume 0 to 255, fps to 255, height and member volumes to 65535, since up to 2^64-1.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlReader,
    ::testing::Values(
        // tags
        Case{R"({"kind":"status"})", true}, Case{R"({"kind":"status","anything":[1,2]})", true},
        Case{R"({"kind":"Status"})", false}, Case{R"({"kind":" status"})", false},
        Case{R"({"kind":3})", false}, Case{R"({"Kind":"status"})", false}, Case{R"({})", false},
        Case{R"("status")", false}, Case{R"(null)", false}, Case{R"([])", false},
        // every kind without fields
        Case{R"({"kind":"stop"})", true}, Case{R"({"kind":"unpublish"})", true},
        Case{R"({"kind":"leave"})", true}, Case{R"({"kind":"voice_leave"})", true},
        Case{R"({"kind":"voice_devices"})", true}, Case{R"({"kind":"camera_devices"})", true},
        Case{R"({"kind":"camera_off","x":null})", true},
        // unknown keys and missing fields
        Case{R"({"kind":"verify","fingerprint":"ab"})", true},
        Case{R"({"kind":"verify","fingerprint":"ab","x":1})", false}, Case{R"({"kind":"verify"})", false},
        Case{R"({"kind":"verify","fingerprint":null})", false},
        Case{R"({"kind":"watch","audio":true})", true}, Case{R"({"kind":"watch"})", false},
        Case{R"({"kind":"watch","share_id":null,"audio":true})", true},
        Case{R"({"kind":"watch","audio":true,"page":null})", false},
        Case{R"({"kind":"watch","audio":1})", false},
        // integers: kind and width
        Case{R"({"kind":"share_volume","volume":255})", true},
        Case{R"({"kind":"share_volume","volume":256})", false},
        Case{R"({"kind":"share_volume","volume":-1})", false},
        Case{R"({"kind":"share_volume","volume":50.0})", false},
        Case{R"({"kind":"share_volume","volume":5e1})", false},
        Case{R"({"kind":"share_volume","volume":"50"})", false},
        Case{R"({"kind":"share_volume","volume":50,"share_id":"x"})", false},
        Case{R"({"kind":"frames","share_id":"s","since":18446744073709551615})", true},
        Case{R"({"kind":"frames","share_id":"s","since":18446744073709551616})", false},
        Case{R"({"kind":"room_messages","since":0})", true}, Case{R"({"kind":"room_messages"})", false},
        Case{R"({"kind":"page_behind","share_id":"x"})", true},
        // JSON value body
        Case{R"({"kind":"room_message","body":null})", true},
        Case{R"({"kind":"room_message","body":{"a":[1]}})", true}, Case{R"({"kind":"room_message"})", false},
        // publish
        Case{R"({"kind":"publish","source_id":"fixture","codec":"H265!","audio":false})", true},
        Case{R"({"kind":"publish","source_id":"fixture","codec":"h264"})", false},
        Case{R"({"kind":"publish","source_id":"f","codec":"h264","audio":true,"height":65536})", false},
        Case{R"({"kind":"publish","source_id":"f","codec":"h264","audio":true,"height":null,"fps":null})",
             true},
        Case{R"({"kind":"publish","source_id":"f","codec":"h264","audio":true,"fps":256})", false},
        // voice
        Case{R"({"kind":"voice_join"})", true}, Case{R"({"kind":"voice_join","push_to_talk":null})", false},
        Case{R"({"kind":"voice_join","input":7})", false}, Case{R"({"kind":"voice_mute","on":true})", true},
        Case{R"({"kind":"voice_mute","on":0})", false}, Case{R"({"kind":"voice_deafen"})", false},
        Case{R"({"kind":"voice_volumes"})", true}, Case{R"({"kind":"voice_volumes","members":null})", false},
        Case{R"({"kind":"voice_volumes","members":[["not-a-uuid",100]]})", true},
        Case{R"({"kind":"voice_volumes","members":[{"id":"a","volume":1}]})", false},
        Case{R"({"kind":"voice_volumes","members":[["a"]]})", false},
        Case{R"({"kind":"voice_volumes","members":[["a",1,2]]})", false},
        Case{R"({"kind":"voice_volumes","members":[["a",65536]]})", false},
        Case{R"({"kind":"voice_select_devices","input":null})", true},
        Case{R"({"kind":"voice_push_to_talk"})", false},
        // cameras
        Case{R"({"kind":"camera_on","fps":null})", true},
        Case{R"({"kind":"camera_on","generated":null})", false},
        Case{R"({"kind":"watch_cameras","cameras":[]})", true}, Case{R"({"kind":"watch_cameras"})", false},
        Case{R"({"kind":"watch_cameras","cameras":null})", false},
        Case{R"({"kind":"watch_cameras","cameras":[{"id":"a","layer":1,"x":0}]})", false},
        Case{R"({"kind":"watch_cameras","cameras":[{"layer":1}]})", false},
        Case{R"({"kind":"watch_cameras","cameras":["a"]})", false},
        Case{R"({"kind":"camera_frames","cameras":[{"id":"a"},["b",5],["c"]]})", true},
        Case{R"({"kind":"camera_frames","cameras":[["b",5,6]]})", false},
        Case{R"({"kind":"camera_behind","id":"x"})", true},
        // positional form
        Case{R"(["voice_mute",true])", true}, Case{R"(["status"])", true}, Case{R"(["status",1])", false},
        Case{R"(["watch",null,true])", true}, Case{R"(["watch"])", false}, Case{R"(["watch",null])", false},
        Case{R"(["watch",null,true,false,1])", false}, Case{R"(["voice_join"])", true},
        Case{R"(["voice_join",null,null,true,false])", true}, Case{R"(["Status"])", false},
        Case{R"([1])", false}, Case{R"(["verify"])", false}, Case{R"(["voice_volumes",null])", true}),
    [](const auto& info) { return test::case_name(info.index, info.param.json); });

// Absent fields on VoiceJoin fall back to false or none, except echo_cancellation and
// noise_suppression, which default to true.
TEST(ControlReader, FillsDefaultsOfAbsentFields) {
    auto join = parse(R"({"kind":"voice_join"})");
    ASSERT_TRUE(join);
    const auto& j = std::get<VoiceJoin>(*join);
    EXPECT_FALSE(j.input);
    EXPECT_FALSE(j.output);
    EXPECT_TRUE(j.echo_cancellation);
    EXPECT_TRUE(j.noise_suppression);
    EXPECT_FALSE(j.push_to_talk);

    auto watch = parse(R"(["watch",null,true])");
    ASSERT_TRUE(watch);
    EXPECT_FALSE(std::get<Watch>(*watch).share_id);
    EXPECT_TRUE(std::get<Watch>(*watch).audio);
    EXPECT_FALSE(std::get<Watch>(*watch).page);

    auto cam = parse(R"({"kind":"camera_on","fps":null})");
    ASSERT_TRUE(cam);
    const auto& c = std::get<CameraOn>(*cam);
    EXPECT_FALSE(c.device || c.height || c.fps || c.generated);

    // Tiles and fetches accept either an object with an id or an [id, number] pair; an absent
    // number becomes 0.
    auto tiles = parse(R"({"kind":"watch_cameras","cameras":[{"id":"a"},["b",1]]})");
    ASSERT_TRUE(tiles);
    EXPECT_EQ(std::get<WatchCameras>(*tiles).cameras, (std::vector<CameraTile>{{"a", 0}, {"b", 1}}));

    auto fetches = parse(R"({"kind":"camera_frames","cameras":[{"id":"a"},["b",7]]})");
    ASSERT_TRUE(fetches);
    EXPECT_EQ(std::get<CameraFrames>(*fetches).cameras, (std::vector<CameraFetch>{{"a", 0}, {"b", 7}}));
}

// The parser neither trims nor validates values: codec keeps its spaces, and body is stored as the
// same JSON.
TEST(ControlReader, KeepsValuesUnchanged) {
    auto body = parse(R"({"kind":"room_message","body":{"text":" hi ","n":[1,2.5,null]}})");
    ASSERT_TRUE(body);
    EXPECT_EQ(std::get<RoomMessage>(*body).body, Json::parse(R"({"text":" hi ","n":[1,2.5,null]})"));

    // Positional form: the kind comes first, then the fields in declaration order, here source_id,
    // codec, audio, height and fps.
    auto publish = parse(R"(["publish","fixture"," H264 ",true,1080,60])");
    ASSERT_TRUE(publish);
    const auto& p = std::get<Publish>(*publish);
    EXPECT_EQ(p.codec, " H264 ");
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.fps, 60);
    EXPECT_EQ(control_kind(*publish), "publish");

    auto frames = parse(R"({"kind":"frames","share_id":"s","since":18446744073709551615})");
    ASSERT_TRUE(frames);
    EXPECT_EQ(std::get<Frames>(*frames).since, 18446744073709551615ull);
}

// An unknown kind's error lists every accepted kind in backticks, from status and verify through
// camera_behind.
TEST(ControlReader, DescribesTheFault) {
    auto kind = parse(R"({"kind":"Status"})");
    ASSERT_FALSE(kind);
    EXPECT_NE(kind.error().find("`status`, `verify`"), std::string::npos) << kind.error();
    EXPECT_NE(kind.error().find("`camera_behind`"), std::string::npos) << kind.error();

    auto unknown = parse(R"({"kind":"verify","fingerprint":"a","extra":1})");
    ASSERT_FALSE(unknown);
    // Errors about a field name the variant type and the offending key; a bad nested entry names
    // its own type, such as CameraTile.
    EXPECT_NE(unknown.error().find("Verify"), std::string::npos) << unknown.error();
    EXPECT_NE(unknown.error().find("extra"), std::string::npos) << unknown.error();

    auto tile = parse(R"({"kind":"watch_cameras","cameras":[{"id":"a","layer":-1}]})");
    ASSERT_FALSE(tile);
    EXPECT_NE(tile.error().find("CameraTile"), std::string::npos) << tile.error();
}

// The three inputs accept hyphenated, braced, urn:uuid: and bare uppercase forms of one
// identifier, and each converts to the same canonical id. Duplicates and input order are kept, so
// entry 2 still has volume 7.
TEST(MemberVolumes, ConvertsInOrderOrFailsWhole) {
    const std::string a = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    auto ok = convert_member_volumes({{a, 100},
                                      {"{" + a + "}", 0},
                                      {"urn:uuid:" + a, 7},
                                      {"6BA7B8109DAD11D180B400C04FD430C8", 200},
                                      {a, 100}});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 5u);
    for (const auto& [id, volume] : *ok) EXPECT_EQ(id.to_string(), a);
    EXPECT_EQ((*ok)[2].second, 7);

    // The second id has 11 digits in its last group instead of 12. One bad entry fails the whole
    // list with a fixed text and returns no partial result.
    auto bad = convert_member_volumes({{a, 100}, {"6ba7b810-9dad-11d1-80b4-00c04fd430c", 5}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Member identifier");
}

}  // namespace
}  // namespace zarvel::media_room
