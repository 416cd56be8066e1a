/*
 * Turns the front end's ICE server list into TURN relays for the native stack and reads the video
 * receiver's RTCP feedback. filter_relay_servers keeps the usable "turn:" URLs, and
 * native_ice_configuration flattens them into one TurnRelay per URL. stack_turn_uri and
 * relay_on_loopback both parse a relay's URL through split_turn_url and host_of.
 * parse_rtcp_feedback walks a compound packet and merges what feedback_from finds, while
 * remb_target and round_trip_ms turn an estimate or statistics into whole-number settings.
 */
#include "desktop/src/native_webrtc/relay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvel::native_webrtc {

// "turns:" and "stun:" URLs fail the "turn:" prefix test, and "transport=tcp" is matched anywhere
// in the URL. A server keeps its username and credential, and it is dropped if any of the three
// ends up empty.
std::vector<ZarvelIceServer> filter_relay_servers(const std::vector<ZarvelIceServer>& servers) {
    std::vector<ZarvelIceServer> kept;
    for (const auto& server : servers) {
        ZarvelIceServer s{{}, server.username, server.credential};
        for (const auto& url : server.urls)
            if (url.starts_with("turn:") && url.find("transport=tcp") == std::string::npos) s.urls.push_back(url);
        if (!s.urls.empty() && !s.username.empty() && !s.credential.empty()) kept.push_back(std::move(s));
    }
    return kept;
}

Result<std::vector<TurnRelay>> native_ice_configuration(const std::vector<ZarvelIceServer>& servers) {
    std::vector<TurnRelay> relays;
    for (const auto& s : filter_relay_servers(servers))
        for (const auto& url : s.urls) relays.push_back({url, s.username, s.credential});
    if (relays.empty()) return fail("Couldn't reach Zarvel's call relay. Try again in a moment.");
    return relays;
}

namespace {

// Keeps only the RFC 3986 unreserved characters and writes every other byte as %XX in upper-case
// hex. For example, '@' becomes "%40" and ':' becomes "%3A", so a credential cannot split the
// user-info part of the URI.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The host and port part of a "turn:" URL, and its query (with "?"), or nothing without a host.
std::optional<std::pair<std::string_view, std::string_view>> split_turn_url(std::string_view url) {
    if (!url.starts_with("turn:")) return std::nullopt;
    std::string_view rest = url.substr(5);
    while (rest.starts_with("/")) rest.remove_prefix(1);
    const auto q = rest.find('?');
    std::string_view hostport = rest.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q);
    if (hostport.empty() || hostport.find_first_of("@/ \t\r\n") != std::string_view::npos) return std::nullopt;
    return std::pair{hostport, query};
}

// A bracketed IPv6 host returns what is inside the brackets, so "[::1]:3478" gives "::1"; an
// unclosed bracket returns the whole text. Otherwise the host is the text before the first colon,
// so "h:3478" gives "h".
std::string_view host_of(std::string_view hostport) {
    if (hostport.starts_with("[")) {
        const auto end = hostport.find(']');
        return end == std::string_view::npos ? hostport : hostport.substr(1, end - 1);
    }
    const auto colon = hostport.find(':');
    return hostport.substr(0, colon);
}

}  // namespace

Result<std::string> stack_turn_uri(const TurnRelay& relay) {
    auto parts = split_turn_url(relay.url);
    // A URL such as "turn::3478" parses but has an empty host, so it fails here too. The query is
    // appended unchanged, including its "?".
    if (!parts || host_of(parts->first).empty()) return fail("The relay URL has no host.");
    return "turn://" + percent_encode(relay.username) + ":" + percent_encode(relay.credential) + "@" +
           std::string(parts->first) + std::string(parts->second);
}

bool relay_on_loopback(const TurnRelay& relay) {
    auto parts = split_turn_url(relay.url);
    if (!parts) return false;
    const std::string_view host = host_of(parts->first);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

VideoFeedback feedback_from(std::uint8_t packet_type, std::uint8_t format, std::span<const std::uint8_t> fci) {
    VideoFeedback f;
    if (packet_type != 206) return f;
    // Formats 1 (PLI) and 4 (FIR) ask for a keyframe. Format 15 is read as REMB only when the FCI
    // starts with "REMB".
    if (format == 1 || format == 4) {
        f.keyframe = true;
    } else if (format == 15 && fci.size() >= 8 && fci[0] == 'R' && fci[1] == 'E' && fci[2] == 'M' && fci[3] == 'B') {
        // fci[5] holds a 6-bit exponent and the top 2 bits of an 18-bit mantissa. For example,
        // fci[5]=0x0A with fci[6]=fci[7]=0 gives exponent 2 and mantissa 131072, so the rate is
        // 524288.
        const unsigned exponent = fci[5] >> 2;
        const std::uint32_t mantissa = (static_cast<std::uint32_t>(fci[5] & 3) << 16) |
                                       (static_cast<std::uint32_t>(fci[6]) << 8) | fci[7];
        f.remb_bitrate = std::ldexp(static_cast<float>(mantissa), static_cast<int>(exponent));
    }
    return f;
}

VideoFeedback parse_rtcp_feedback(std::span<const std::uint8_t> compound) {
    VideoFeedback merged;
    std::size_t at = 0;
    while (at + 4 <= compound.size()) {
        const std::uint8_t first = compound[at];
        if ((first >> 6) != 2) break;
        // The length field counts 32-bit words minus one. For example, a field of 4 gives 20
        // bytes.
        const std::size_t length = (static_cast<std::size_t>(compound[at + 2]) << 8 | compound[at + 3]) * 4 + 4;
        if (at + length > compound.size()) break;
        // A packet shorter than 12 bytes (the header and two SSRCs) has no FCI and is skipped, but
        // the walk goes on. The FCI starts after those 12 bytes.
        if (length >= 12) {
            const auto f = feedback_from(compound[at + 1], first & 31, compound.subspan(at + 12, length - 12));
            merged.keyframe = merged.keyframe || f.keyframe;
            // A keyframe request from any packet is kept, while a later REMB overrides an earlier
            // one.
            if (f.remb_bitrate) merged.remb_bitrate = f.remb_bitrate;
        }
        at += length;
    }
    return merged;
}

std::optional<std::uint32_t> remb_target(std::uint32_t configured, float remb) {
    if (!std::isfinite(remb) || !(remb > 0.0f)) return std::nullopt;
    // The estimate is truncated to a whole number and saturates at the uint32_t maximum, then
    // reduced to 95%. The result is at least 500000 and at most configured. For example, with
    // configured 3000000, an estimate of 2000000 gives 1900000 and 400000 gives 500000. With
    // configured 300000, the result is 300000.
    const std::uint32_t whole =
        remb >= 4294967296.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(remb);
    double scaled = std::floor(static_cast<double>(whole) * 0.95);
    scaled = std::clamp(scaled, 0.0, 4294967295.0);
    const auto product = static_cast<std::uint32_t>(scaled);
    return std::min(configured, std::max<std::uint32_t>(500000, product));
}

std::optional<std::uint32_t> round_trip_ms(std::span<const double> seconds) {
    std::optional<double> best;
    for (double s : seconds) {
        // NaN, zero and negative samples are skipped. +infinity passes this test and clamps to
        // 4294967295 below.
        if (std::isnan(s) || !(s > 0.0)) continue;
        if (!best || s < *best) best = s;
    }
    if (!best) return std::nullopt;
    // Seconds become rounded milliseconds: 0.030 gives 30.
    const double ms = std::clamp(std::round(*best * 1000.0), 0.0, 4294967295.0);
    return static_cast<std::uint32_t>(ms);
}

}  // namespace zarvel::native_webrtc
