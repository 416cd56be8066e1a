// Relay choice, the relay URI for the stack, RTCP feedback on synthetic packets, the REMB rule and the
// round-trip time rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/src/native_webrtc/relay.hpp"

namespace zarvel::native_webrtc {
namespace {

TEST(NativeRtcRelays, FilterKeepsUdpTurnUrlsOfCompleteServers) {
    struct Case {
        ZarvelIceServer in;
        std::vector<std::string> kept;  // empty: the server is dropped
    };
    const Case cases[] = {
        {{{"turn:h:3478?transport=udp", "turn:h:3478?transport=tcp", "turns:h:5349"}, "u", "p"},
         {"turn:h:3478?transport=udp"}},
        {{{"stun:h:3478", "turns:h"}, "u", "p"}, {}},
        {{{"turn:h?transport=tcp"}, "u", "p"}, {}},
        {{{"TURN:h:3478"}, "u", "p"}, {}},
        {{{"turn:h"}, "", "p"}, {}},
        {{{"turn:h"}, "u", ""}, {}},
        {{{}, "u", "p"}, {}},
        {{{"turn:a", "turn:b"}, "u", "p"}, {"turn:a", "turn:b"}},
    };
    for (const auto& c : cases) {
        const auto out = filter_relay_servers({c.in});
        if (c.kept.empty()) {
            EXPECT_TRUE(out.empty()) << c.in.urls.size();
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].urls, c.kept);
            EXPECT_EQ(out[0].username, c.in.username);
        }
    }
    EXPECT_EQ(native_ice_configuration({}).error(), "Couldn't reach Zarvel's call relay. Try again in a moment.");
    EXPECT_EQ(native_ice_configuration({{{"stun:h"}, "u", "p"}}).error(),
              "Couldn't reach Zarvel's call relay. Try again in a moment.");
    auto relays = native_ice_configuration({{{"turn:a", "turn:b"}, "u", "p"}, {{"turn:c"}, "v", "q"}});
    ASSERT_TRUE(relays);
    ASSERT_EQ(relays->size(), 3u);
    EXPECT_EQ((*relays)[2].url, "turn:c");
    EXPECT_EQ((*relays)[2].username, "v");
}

TEST(NativeRtcRelays, StackUriEncodesUserAndCredential) {
    auto uri = stack_turn_uri({"turn:127.0.0.1:3478?transport=udp", "a b", "p@ss:w/rd%"});
    ASSERT_TRUE(uri);
    EXPECT_EQ(*uri, "turn://a%20b:p%40ss%3Aw%2Frd%25@127.0.0.1:3478?transport=udp");
    EXPECT_EQ(*stack_turn_uri({"turn:[::1]:3478", "u", "p"}), "turn://u:p@[::1]:3478");
    EXPECT_FALSE(stack_turn_uri({"turn:", "u", "p"}));
    EXPECT_FALSE(stack_turn_uri({"turn:evil@host", "u", "p"}));  // no second user part smuggled in

    EXPECT_TRUE(relay_on_loopback({"turn:127.0.0.1:3478", "u", "p"}));
    EXPECT_TRUE(relay_on_loopback({"turn:localhost", "u", "p"}));
    EXPECT_TRUE(relay_on_loopback({"turn:[::1]:3478", "u", "p"}));
    EXPECT_FALSE(relay_on_loopback({"turn:10.0.0.1:3478", "u", "p"}));
    EXPECT_FALSE(relay_on_loopback({"turn:127example.org", "u", "p"}));
}

// An RTCP packet: version 2, count/format, type, length in words minus one, then the body.
std::vector<std::uint8_t> rtcp(std::uint8_t format, std::uint8_t type, std::vector<std::uint8_t> body) {
    while (body.size() % 4) body.push_back(0);
    const std::size_t words = body.size() / 4;
    // Made at its full size and filled in place: g++ 12 at -O2 reports the growth of a four-byte
    // vector by an insert as a copy out of bounds.
    std::vector<std::uint8_t> p(4 + body.size());
    p[0] = static_cast<std::uint8_t>(0x80 | format);
    p[1] = type;
    p[2] = static_cast<std::uint8_t>(words >> 8);
    p[3] = static_cast<std::uint8_t>(words);
    std::copy(body.begin(), body.end(), p.begin() + 4);
    return p;
}

std::vector<std::uint8_t> remb(std::uint32_t exponent, std::uint32_t mantissa) {
    std::vector<std::uint8_t> body = {0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1};
    body.push_back(static_cast<std::uint8_t>(exponent << 2 | mantissa >> 16));
    body.push_back(static_cast<std::uint8_t>(mantissa >> 8));
    body.push_back(static_cast<std::uint8_t>(mantissa));
    body.insert(body.end(), {0x12, 0x34, 0x56, 0x78});  // the SSRC it is about
    return rtcp(15, 206, body);
}

TEST(NativeRtcFeedback, CompoundPacketsOnTheWire) {
    auto receiver_report = rtcp(0, 201, {0, 0, 0, 1});
    auto pli = rtcp(1, 206, {0, 0, 0, 1, 0, 0, 0, 2});
    auto fir = rtcp(4, 206, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 7, 0, 0, 0});
    auto nack = rtcp(1, 205, {0, 0, 0, 1, 0, 0, 0, 2, 0, 5, 0, 0});

    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    EXPECT_TRUE(parse_rtcp_feedback(join({receiver_report, pli})).keyframe);
    EXPECT_TRUE(parse_rtcp_feedback(fir).keyframe);
    EXPECT_FALSE(parse_rtcp_feedback(join({receiver_report, nack})).keyframe);
    EXPECT_FALSE(parse_rtcp_feedback(nack).remb_bitrate);

    // 2 000 000 = 15625 x 2^7
    auto f = parse_rtcp_feedback(join({receiver_report, remb(7, 15625)}));
    EXPECT_FALSE(f.keyframe);
    ASSERT_TRUE(f.remb_bitrate);
    EXPECT_FLOAT_EQ(*f.remb_bitrate, 2000000.0f);
    // The largest estimate the field can carry.
    EXPECT_FLOAT_EQ(*parse_rtcp_feedback(remb(63, 0x3FFFF)).remb_bitrate, std::ldexp(262143.0f, 63));

    // A truncated packet ends the walk without reading past the end.
    auto cut = join({pli});
    cut[3] = 9;
    EXPECT_FALSE(parse_rtcp_feedback(cut).keyframe);
    EXPECT_FALSE(parse_rtcp_feedback(std::vector<std::uint8_t>{0x80}).keyframe);
    // An application feedback that is not REMB.
    EXPECT_FALSE(feedback_from(206, 15, std::vector<std::uint8_t>{'A', 'B', 'C', 'D', 0, 0, 0, 0}).remb_bitrate);
}

TEST(NativeRtcFeedback, RembTargetRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::uint32_t configured;
        float remb;
        std::optional<std::uint32_t> target;
    } cases[] = {
        {3000000, 2000000.0f, 1900000}, {3000000, 400000.0f, 500000},  {3000000, 10000000.0f, 3000000},
        {3000000, 526316.0f, 500000},   {3000000, 526316.5f, 500000},  {3000000, 526317.0f, 500001},
        {3000000, 0.0f, std::nullopt},  {3000000, -5.0f, std::nullopt}, {3000000, inf, std::nullopt},
        {3000000, std::nanf(""), std::nullopt}, {30000000, 1e20f, 30000000}, {3000000, 0.5f, 500000},
    };
    for (const auto& c : cases) EXPECT_EQ(remb_target(c.configured, c.remb), c.target) << c.remb;
}

TEST(NativeRtcFeedback, RoundTripRule) {
    const struct {
        std::vector<double> seconds;
        std::optional<std::uint32_t> ms;
    } cases[] = {
        {{0.0424, 0.0311}, 31}, {{0.0005}, 1}, {{0.0004}, 0},       {{0.0, -1.0}, std::nullopt},
        {{std::nan("")}, std::nullopt}, {{}, std::nullopt}, {{1e12}, 4294967295u}, {{std::nan(""), 0.2}, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip_ms(c.seconds), c.ms);
}

}  // namespace
}  // namespace zarvel::native_webrtc
