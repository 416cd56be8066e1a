// Reading the request records (keyed and positional), normalising a create request, and the key
// order of the replies.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "desktop/src/native_webrtc/records.hpp"

namespace zarvel::native_webrtc {
namespace {

// Parses JSON text into the project's Json type.
Json parse(const char* text) {
    return Json::parse(text);
}

// Picks the create-request reader through the type_identity tag, the same tag form the tests below
// use for other records.
Result<ZarvelNativeRtcCreateRequest> read_create(const Json& v) {
    return read_record(v, std::type_identity<ZarvelNativeRtcCreateRequest>{});
}

// Lists an object's top-level keys in iteration order, so key order can be compared.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

constexpr bool kOrderedJson = true;  // the project's Json keeps insertion order

TEST(NativeRtcRecords, OnlyCallIdGivesTheDefaults) {
    // An empty callId is accepted; only its presence is required.
    auto r = read_create(parse(R"({"callId": ""})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->call_id, "");
    EXPECT_TRUE(r->ice_servers.empty());
    EXPECT_FALSE(r->source_id);
    const auto n = normalise_request(*r);
    // Normalising fills the defaults: 42000 audio bitrate, 1280x720, 3000000 bitrate, 30 fps,
    // audio off and unmuted.
    EXPECT_EQ(n.audio_bitrate, 42000u);
    EXPECT_EQ(n.max_width, 1280u);
    EXPECT_EQ(n.max_height, 720u);
    EXPECT_EQ(n.bitrate, 3000000u);
    EXPECT_EQ(n.frame_rate, 30);
    EXPECT_FALSE(n.audio_enabled);
    EXPECT_FALSE(n.muted);
}

// A field name, the value supplied for it, and the value it must hold after normalising.
struct ClampCase {
    const char* field;
    std::uint64_t given;
    std::uint64_t held;
};

TEST(NativeRtcRecords, NumbersAreHeldToTheirBounds) {
    // The bounds are: audio bitrate 16000..128000, bitrate 500000..30000000, frame rate 5..60,
    // width 320..3840 and height 180..2160. A supplied 0 is raised to the minimum rather than
    // replaced by the default, and in-range values pass unchanged.
    const ClampCase cases[] = {
        {"audioBitrate", 8000, 16000},  {"audioBitrate", 0, 16000},          {"audioBitrate", 200000, 128000},
        {"audioBitrate", 64000, 64000}, {"bitrate", 4294967295, 30000000},   {"bitrate", 0, 500000},
        {"frameRate", 0, 5},            {"frameRate", 61, 60},               {"frameRate", 255, 60},
        {"maxWidth", 100, 320},         {"maxWidth", 5000, 3840},            {"maxHeight", 100, 180},
        {"maxHeight", 5000, 2160},      {"maxHeight", 1080, 1080},
    };
    for (const auto& c : cases) {
        Json j = {{"callId", "c"}, {c.field, c.given}};
        auto r = read_create(j);
        ASSERT_TRUE(r) << c.field << " " << c.given << ": " << r.error();
        const auto n = normalise_request(*r);
        const std::string f = c.field;
        // Picks the normalised field named by the case, so one table covers every bound.
        const std::uint64_t got = f == "audioBitrate" ? n.audio_bitrate
                                  : f == "bitrate"    ? n.bitrate
                                  : f == "frameRate"  ? n.frame_rate
                                  : f == "maxWidth"   ? n.max_width
                                                      : n.max_height;
        EXPECT_EQ(got, c.held) << c.field << " " << c.given;
    }
}

TEST(NativeRtcRecords, FlagsAreTrueOnlyWhenGivenTrue) {
    // Null and false both read as off; only an explicit true turns a flag on.
    for (const char* text : {R"({"callId":"c","audioEnabled":null,"audioMuted":null})",
                             R"({"callId":"c","audioEnabled":false,"audioMuted":false})"}) {
        auto r = read_create(parse(text));
        ASSERT_TRUE(r);
        EXPECT_FALSE(normalise_request(*r).audio_enabled);
        EXPECT_FALSE(normalise_request(*r).muted);
    }
    // relayOnly is read alongside the flags without disturbing them.
    auto r = read_create(parse(R"({"callId":"c","audioEnabled":true,"audioMuted":true,"relayOnly":true})"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(normalise_request(*r).audio_enabled);
    EXPECT_TRUE(normalise_request(*r).muted);
}

// A JSON text and the exact error sentence reading it must produce.
struct ErrorCase {
    const char* json;
    const char* error;
};

TEST(NativeRtcRecords, CreateRequestReadingErrors) {
    // A number outside its declared width (u32, u8 or u16), a negative value, a fraction or a
    // string is rejected at read time; clamping only applies to values that fit. Null is refused
    // for iceServers, relayOnly and callId, though optional numbers accept it. An ICE server needs
    // urls as a list plus a username. A 10-element array is too short and a 14-element one too
    // long.
    const ErrorCase cases[] = {
        {R"({"callId":"c","bitrate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"callId":"c","frameRate":256})", "invalid value: integer `256`, expected u8"},
        {R"({"callId":"c","frameRate":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"callId":"c","frameRate":30.5})", "invalid type: floating point `30.5`, expected u8"},
        {R"({"callId":"c","audioBitrate":"64000"})", "invalid type: string \"64000\", expected u32"},
        {R"({"callId":"c","iceServers":null})", "invalid type: null, expected a sequence"},
        {R"({"callId":"c","relayOnly":null})", "invalid type: null, expected a boolean"},
        {R"({"callId":null})", "invalid type: null, expected a string"},
        {R"({"callId":"c","iceServers":[{"urls":"turn:a","username":"u","credential":"p"}]})",
         "invalid type: string \"turn:a\", expected a sequence"},
        {R"({"callId":"c","iceServers":[{"urls":["turn:a"],"credential":"p"}]})", "missing field `username`"},
        {R"({"callId":"c","iceServers":[{}]})", "missing field `urls`"},
        {R"({"kind":"screen"})", "missing field `callId`"},
        // A wrong type is reported before a missing field.
        {R"({"bitrate":true})", "invalid type: boolean `true`, expected u32"},
        {R"("c")", "invalid type: string \"c\", expected struct ZarvelNativeRtcCreateRequest"},
        {R"(null)", "invalid type: null, expected struct ZarvelNativeRtcCreateRequest"},
        {R"(["c",null,null,null,null,null,null,null,null,null])",
         "invalid length 10, expected struct ZarvelNativeRtcCreateRequest with 13 elements"},
        {R"(["c",null,null,null,null,null,null,null,null,null,null,[],false,1])",
         "invalid length 14, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = read_create(parse(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
}

TEST(NativeRtcRecords, PositionalFormsAndUnknownKeys) {
    // Positional order: callId, sourceId, kind, then further fields; frame rate is at index 9, ICE
    // servers at 11 and relayOnly at 12. Trailing elements may be left off, and they take their
    // defaults.
    auto eleven = read_create(parse(R"(["c","screen:1","screen",true,null,64000,null,null,null,24,null])"));
    ASSERT_TRUE(eleven) << eleven.error();
    EXPECT_EQ(eleven->source_id, "screen:1");
    EXPECT_EQ(eleven->kind, "screen");
    EXPECT_EQ(eleven->frame_rate, 24);
    EXPECT_TRUE(eleven->ice_servers.empty());
    EXPECT_FALSE(eleven->relay_only);

    auto twelve = read_create(
        parse(R"(["c",null,null,null,null,null,null,null,null,null,null,[["turn:h",["x"],"p"]]])"));
    ASSERT_FALSE(twelve);  // a server's urls must be a list
    auto servers = read_create(
        parse(R"(["c",null,null,null,null,null,null,null,null,null,null,[[["turn:h"],"u","p"]],true])"));
    ASSERT_TRUE(servers) << servers.error();
    ASSERT_EQ(servers->ice_servers.size(), 1u);
    EXPECT_EQ(servers->ice_servers[0].username, "u");

    // Unknown keys are ignored whatever they contain, and a null optional number stays unset.
    auto unknown = read_create(parse(R"({"callId":"c","somethingElse":{"deep":[1,2,3]},"bitrate":null})"));
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_FALSE(unknown->bitrate);
}

TEST(NativeRtcRecords, AnswerRequestAndNestedDescription) {
    using A = ZarvelNativeRtcAnswerRequest;
    // Keyed form: callId is checked before remoteDescription, and null is not accepted for the
    // description.
    auto missing = read_record(parse(R"({})"), std::type_identity<A>{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `callId`");
    auto no_remote = read_record(parse(R"({"callId":"c"})"), std::type_identity<A>{});
    EXPECT_EQ(no_remote.error(), "missing field `remoteDescription`");
    auto null_remote = read_record(parse(R"({"callId":"c","remoteDescription":null})"), std::type_identity<A>{});
    EXPECT_EQ(null_remote.error(), "invalid type: null, expected struct ZarvelNativeRtcDescription");
    // Positionally, the remote description sits at index 1 and the create fields follow, shifted
    // by one. That is why 14 elements are expected, and why 3 is too short.
    auto short_array = read_record(parse(R"(["c",["offer","v=0"],null])"), std::type_identity<A>{});
    EXPECT_EQ(short_array.error(), "invalid length 3, expected struct ZarvelNativeRtcAnswerRequest with 14 elements");

    // Twelve elements are accepted: the leading callId fills the nested create record, and index
    // 11 lands on its bitrate.
    auto positional = read_record(
        parse(R"(["c",["offer","v=0"],"window:3","window",null,null,null,null,null,null,null,9000000])"),
        std::type_identity<A>{});
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->remote_description.type, "offer");
    EXPECT_EQ(positional->create.call_id, "c");
    EXPECT_EQ(positional->create.bitrate, 9000000u);
    EXPECT_EQ(positional->create.source_id, "window:3");

    auto sdp_missing = read_record(parse(R"({"type":"offer"})"), std::type_identity<ZarvelNativeRtcDescription>{});
    EXPECT_EQ(sdp_missing.error(), "missing field `sdp`");
    // A positional description is [type, sdp].
    auto one = read_record(parse(R"(["offer"])"), std::type_identity<ZarvelNativeRtcDescription>{});
    EXPECT_EQ(one.error(), "invalid length 1, expected struct ZarvelNativeRtcDescription with 2 elements");
}

TEST(NativeRtcRecords, CandidateIndexWidth) {
    using C = ZarvelNativeRtcIceCandidate;
    // A null is the expected result for each success case. The line index is a u16, so 65535
    // passes and 65536 and -1 fail, while null passes as absent. A candidate is required, and the
    // positional form needs all 4 elements.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"candidate":"x","sdpMLineIndex":65535})", nullptr},
        {R"({"candidate":"x","sdpMLineIndex":null})", nullptr},
        {R"({"candidate":"x","sdpMLineIndex":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"candidate":"x","sdpMLineIndex":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"sdpMid":"0"})", "missing field `candidate`"},
        {R"(["x","0",0])", "invalid length 3, expected struct ZarvelNativeRtcIceCandidate with 4 elements"},
    };
    for (const auto& [text, error] : cases) {
        auto r = read_record(parse(text), std::type_identity<C>{});
        if (!error) {
            EXPECT_TRUE(r) << text;
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error(), error);
        }
    }
    // Positional candidate order: candidate, sdpMid, sdpMLineIndex, usernameFragment.
    auto full = read_record(parse(R"(["candidate:1 1 udp 1 1.2.3.4 5 typ relay","0",1,"ufrag"])"),
                            std::type_identity<C>{});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->sdp_mid, "0");
    EXPECT_EQ(full->sdp_mline_index, 1);
    EXPECT_EQ(full->username_fragment, "ufrag");
}

TEST(NativeRtcRecords, RepliesWriteEveryKeyInOrderWithNulls) {
    NativeRtcTransport t;
    t.transport_id = "id";
    t.call_id = "call";
    t.started_at_ms = 123;
    // Replies write every key, and unset optionals appear as explicit nulls rather than being left
    // out. A new transport's state reads "new".
    const Json info = native_transport_info(t, SessionDescription{SdpType::answer, "v=0\r\n"});
    EXPECT_EQ(info["sourceId"], nullptr);
    EXPECT_EQ(info["kind"], nullptr);
    EXPECT_EQ(info["state"], "new");
    EXPECT_EQ(info["localDescription"]["type"], "answer");
    EXPECT_EQ(info["startedAtMs"], 123);
    const Json candidate = candidate_json(IceCandidate{"candidate:x", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(candidate["sdpMid"], nullptr);
    EXPECT_EQ(candidate["usernameFragment"], nullptr);
    // The key-order checks below run only when the Json type keeps insertion order.
    if (!kOrderedJson) GTEST_SKIP() << "the project's JSON type does not keep key order yet";
    EXPECT_EQ(keys_of(info),
              (std::vector<std::string>{"transportId", "callId", "localDescription", "state", "sourceId", "kind",
                                        "audioEnabled", "audioBitrate", "frameRate", "bitrate", "startedAtMs"}));
    EXPECT_EQ(keys_of(candidate),
              (std::vector<std::string>{"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}));
    EXPECT_EQ(keys_of(info["localDescription"]), (std::vector<std::string>{"type", "sdp"}));
}

TEST(NativeRtcRecords, PoisonedStateReadsUnknown) {
    NativeRtcTransport t;
    // A poisoned state lock reads as "unknown" instead of failing the reply.
    t.state->poison();
    EXPECT_EQ(native_transport_info(t, SessionDescription{})["state"], "unknown");
}

}  // namespace
}  // namespace zarvel::native_webrtc
