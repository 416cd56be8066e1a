// The checks of remote descriptions and candidate lines made before the stack sees them.
#include <gtest/gtest.h>

#include "desktop/src/native_webrtc/sdp_check.hpp"

namespace zarvel::native_webrtc {
namespace {

// Thirty-two colon-separated upper-case hex pairs, the length a sha-256 fingerprint has; the
// fingerprint checks below expect this exact upper-case text back.
const std::string kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// A minimal CRLF description with one bundled H.264 video section; a non-empty argument adds a
// fingerprint line after the m= line, so that fingerprint is at media level.
std::string sample_sdp(const std::string& media_fingerprint = "") {
    std::string s =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:102 H264/90000\r\n";
    if (!media_fingerprint.empty()) s += "a=fingerprint:sha-256 " + media_fingerprint + "\r\n";
    return s;
}

TEST(NativeRtcSdpCheck, StructureErrors) {
    EXPECT_TRUE(precheck_sdp(sample_sdp()));
    // Bare LF line ends are accepted as well as CRLF.
    EXPECT_TRUE(precheck_sdp("v=0\no=- 1 0 IN IP4 0.0.0.0\ns=-\nt=0 0\n"));  // LF line ends
    const std::pair<std::string, std::string> cases[] = {
        {"", "the description does not begin with v=0"},
        {"hello", "the description does not begin with v=0"},
        {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\n", "the description has no t= line"},
        {"v=0\r\ns=-\r\nt=0 0\r\n", "the description has no o= line"},
        {"v=0\r\no=- 1 0 IN\r\ns=-\r\nt=0 0\r\n", "line 2 is not a valid origin line"},
        {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video x RTP 1\r\n", "line 5 is not a valid media line"},
        {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\nS=-\r\nt=0 0\r\n", "line 3 is not of the form <letter>=<value>"},
        {"v=0\r\n\r\ns=-\r\n", "line 2 is empty"},
        {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=\x01\r\nt=0 0\r\n", "line 3 holds a control character"},
        {std::string("v=0\r\ns=-\0\r\n", 11), "the description holds a NUL byte"},
        {"v=0\r\n" + std::string(kMaxSdpBytes, 'a'), "the description is larger than 256 KiB"},
    };
    // ASSERT_FALSE stops the test before error() is read on a description that was wrongly
    // accepted, and prints its first 40 bytes.
    for (const auto& [sdp, error] : cases) {
        auto s = precheck_sdp(sdp);
        ASSERT_FALSE(s) << sdp.substr(0, 40);
        EXPECT_EQ(s.error(), error);
    }
}

// Lower-case hex comes back upper-cased. A session-level line whose first pair is changed to 11
// loses to the media-level line. No line, one with its first three characters cut off, or a sha-1
// line all give nullopt.
TEST(NativeRtcSdpCheck, FingerprintMediaLevelFirst) {
    std::string lower = kFingerprint;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(sdp_fingerprint(sample_sdp(lower)), kFingerprint);
    const std::string other(kFingerprint.size(), '0');
    std::string both = sample_sdp(kFingerprint);
    // Inserting before the m= line puts this second fingerprint at session level.
    both.insert(both.find("m=video"), "a=fingerprint:sha-256 " + std::string("11") + kFingerprint.substr(2) + "\r\n");
    EXPECT_EQ(sdp_fingerprint(both), kFingerprint);
    EXPECT_EQ(sdp_fingerprint(sample_sdp()), std::nullopt);
    EXPECT_EQ(sdp_fingerprint(sample_sdp(kFingerprint.substr(3))), std::nullopt);  // too short
    std::string sha1 = sample_sdp();
    sha1 += "a=fingerprint:sha-1 AB:CD\r\n";
    EXPECT_EQ(sdp_fingerprint(sha1), std::nullopt);
}

// The accepted lines show that the transport is matched in either case (UDP, udp) and that
// raddr/rport come in name-value pairs after typ.
TEST(NativeRtcSdpCheck, CandidateLines) {
    EXPECT_TRUE(check_candidate_attribute("1 1 UDP 2013266431 127.0.0.1 50000 typ relay raddr 0.0.0.0 rport 9"));
    EXPECT_TRUE(check_candidate_attribute("842163049 1 udp 1677729535 10.0.0.2 3478 typ srflx"));
    const std::pair<const char*, const char*> cases[] = {
        {"garbage", "the candidate line has fewer than 8 fields"},
        {"1 x udp 1 1.2.3.4 5 typ host", "the candidate component is not a number"},
        {"1 1 sctp 1 1.2.3.4 5 typ host", "the candidate transport is not udp or tcp"},
        {"1 1 udp 99999999999 1.2.3.4 5 typ host", "the candidate priority is not a 32-bit number"},
        {"1 1 udp 1 1.2.3.4 70000 typ host", "the candidate port is not a port number"},
        {"1 1 udp 1 1.2.3.4 5 type host", "the candidate has no typ field"},
        {"1 1 udp 1 1.2.3.4 5 typ bogus", "the candidate type is unknown"},
        {"1 1 udp 1 1.2.3.4 5 typ host raddr", "the candidate's extension fields are not in pairs"},
        {"1 1 udp 1 1.2.3.4 5 typ host\r\na=evil", "the candidate line holds a control character"},
    };
    for (const auto& [line, error] : cases) {
        auto s = check_candidate_attribute(line);
        ASSERT_FALSE(s) << line;
        EXPECT_EQ(s.error(), error);
    }
}

// The type is matched case-sensitively ("Offer" fails) and rollback is refused. An empty type
// fails before the SDP is looked at, because "not looked at" would otherwise fail the v=0 check.
// The SDP error is prefixed with the type's name, and pranswer is spelled out as provisional
// answer.
TEST(NativeRtcSdpCheck, DescriptionTypes) {
    const struct {
        const char* type;
        std::string sdp;
        const char* error;
    } cases[] = {
        {"offer", sample_sdp(), nullptr},
        {"answer", sample_sdp(), nullptr},
        {"pranswer", sample_sdp(), nullptr},
        {"Offer", sample_sdp(), "Unsupported native RTC SDP type"},
        {"", "not looked at", "Unsupported native RTC SDP type"},
        {"rollback", sample_sdp(), "Unsupported native RTC SDP type"},
        {"offer", "junk", "Invalid native RTC offer SDP: the description does not begin with v=0"},
        {"answer", "junk", "Invalid native RTC answer SDP: the description does not begin with v=0"},
        {"pranswer", "junk", "Invalid native RTC provisional answer SDP: the description does not begin with v=0"},
    };
    for (const auto& c : cases) {
        auto r = parse_native_description({c.type, c.sdp});
        if (!c.error) {
            // On success the type round-trips through sdp_type_text and the SDP text is kept byte
            // for byte.
            ASSERT_TRUE(r) << c.type << ": " << r.error();
            EXPECT_EQ(sdp_type_text(r->type), c.type);
            EXPECT_EQ(r->sdp, c.sdp);
        } else {
            ASSERT_FALSE(r) << c.type;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace zarvel::native_webrtc
