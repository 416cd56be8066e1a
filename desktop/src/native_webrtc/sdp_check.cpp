/*
 * Validates remote session descriptions and ICE candidate lines by plain text scanning before they
 * go further. Text is cut into lines by split_lines and into space-separated words by split_words.
 * precheck_sdp and check_candidate_attribute apply structural rules to those pieces and return a
 * failure naming the first problem. sdp_fingerprint picks out one normalised sha-256 fingerprint.
 * parse_native_description maps the front end's type string onto SdpType, runs precheck_sdp,
 * prefixes any error with the type and passes the SDP text on unchanged.
 */
#include "desktop/src/native_webrtc/sdp_check.hpp"

#include <cctype>
#include <vector>

namespace zarvel::native_webrtc {

namespace {

// Splits on LF and drops one trailing CR per line, so CRLF and LF texts give the same lines. A
// single final line break yields no empty last entry: "v=0\r\n" gives just "v=0".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Only the space character separates words. Runs of spaces collapse, and tabs stay inside words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] != ' ') ++at;
        if (at > start) words.push_back(text.substr(start, at - start));
    }
    return words;
}

// True for 1 to max_len ASCII digits. The length cap keeps the later numeric conversions within
// range.
bool all_digits(std::string_view s, std::size_t max_len) {
    if (s.empty() || s.size() > max_len) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Returns the digest as upper-case hex pairs joined by ':' only when the value is exactly
// "<algorithm> <hex>" with sha-256 as the algorithm, in any letter case. Anything else gives
// nothing.
std::optional<std::string> normalise_fingerprint(std::string_view value) {
    // "sha-256 AB:CD:..."
    const auto words = split_words(value);
    if (words.size() != 2) return std::nullopt;
    std::string algo(words[0]);
    for (auto& c : algo) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (algo != "sha-256") return std::nullopt;
    std::string out;
    const std::string_view hex = words[1];
    // A sha-256 digest is 32 bytes, so 32 two-digit pairs plus 31 colons make 95 characters. The
    // colons sit at every index where i % 3 == 2 (2, 5, 8, ...).
    if (hex.size() != 32 * 3 - 1) return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (i % 3 == 2) {
            if (hex[i] != ':') return std::nullopt;
            out.push_back(':');
        } else {
            if (!is_hex(hex[i])) return std::nullopt;
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
        }
    }
    return out;
}

}  // namespace

Status precheck_sdp(std::string_view sdp) {
    if (sdp.size() > kMaxSdpBytes) return fail("the description is larger than 256 KiB");
    if (sdp.find('\0') != std::string_view::npos) return fail("the description holds a NUL byte");
    const auto lines = split_lines(sdp);
    // The first line must be exactly "v=0", so leading whitespace or a byte-order mark fails here.
    if (lines.empty() || lines[0] != "v=0") return fail("the description does not begin with v=0");
    bool origin = false, session = false, timing = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // An empty line passes only as the last entry, which happens when the text ends in two
        // line breaks, as in "...\r\n\r\n".
        if (line.empty()) {
            if (i + 1 == lines.size()) break;  // the final line break
            return fail("line " + std::to_string(i + 1) + " is empty");
        }
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return fail("line " + std::to_string(i + 1) + " is not of the form <letter>=<value>");
        // Tab is the only control character allowed inside a line.
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                return fail("line " + std::to_string(i + 1) + " holds a control character");
        switch (line[0]) {
            case 'o':
                // An origin line needs exactly six space-separated fields after "o=".
                if (split_words(line.substr(2)).size() != 6)
                    return fail("line " + std::to_string(i + 1) + " is not a valid origin line");
                origin = true;
                break;
            case 's':
                session = true;
                break;
            case 't':
                timing = true;
                break;
            case 'm': {
                const auto words = split_words(line.substr(2));
                // The port field may carry a count after '/', so "9/2" is checked as "9" and must
                // be 1 to 5 digits. At least media, port, protocol and one format must be present.
                if (words.size() < 4 || !all_digits(words[1].substr(0, words[1].find('/')), 5))
                    return fail("line " + std::to_string(i + 1) + " is not a valid media line");
                break;
            }
            default:
                break;
        }
    }
    // The three required lines may appear anywhere and in any order; only their presence is
    // checked after the scan.
    if (!origin) return fail("the description has no o= line");
    if (!session) return fail("the description has no s= line");
    if (!timing) return fail("the description has no t= line");
    return {};
}

// Fingerprints before the first m= line count as session level and all later ones as media level.
// For each level only the first line that normalises is kept, and lines that fail normalisation
// are skipped. A media-level value wins over a session-level one.
std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
    std::optional<std::string> session_level, media_level;
    bool in_media = false;
    for (const auto line : split_lines(sdp)) {
        if (line.starts_with("m=")) in_media = true;
        if (!line.starts_with("a=fingerprint:")) continue;
        // 14 is the length of "a=fingerprint:".
        auto fp = normalise_fingerprint(line.substr(14));
        if (!fp) continue;
        if (in_media && !media_level) media_level = fp;
        if (!in_media && !session_level) session_level = fp;
    }
    return media_level ? media_level : session_level;
}

Status check_candidate_attribute(std::string_view attribute) {
    // Unlike precheck_sdp, tab is refused here too, since every byte below 0x20 fails.
    if (attribute.size() > 1024) return fail("the candidate line is longer than 1024 bytes");
    for (char c : attribute)
        if (static_cast<unsigned char>(c) < 0x20) return fail("the candidate line holds a control character");
    const auto w = split_words(attribute);
    if (w.size() < 8) return fail("the candidate line has fewer than 8 fields");
    if (w[0].size() > 32) return fail("the candidate foundation is too long");
    if (!all_digits(w[1], 3)) return fail("the candidate component is not a number");
    std::string transport(w[2]);
    for (auto& c : transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (transport != "udp" && transport != "tcp") return fail("the candidate transport is not udp or tcp");
    // At most ten digits keeps stoull within range. The value must then also fit 32 bits, so
    // 4294967296 fails.
    if (!all_digits(w[3], 10) || std::stoull(std::string(w[3])) > 4294967295ull)
        return fail("the candidate priority is not a 32-bit number");
    if (w[4].empty()) return fail("the candidate has no address");
    // Up to five digits are allowed so that the 65535 comparison decides; 70000 fails there.
    if (!all_digits(w[5], 5) || std::stoul(std::string(w[5])) > 65535) return fail("the candidate port is not a port number");
    if (w[6] != "typ") return fail("the candidate has no typ field");
    // The type comparison is case-sensitive, unlike the transport check.
    if (w[7] != "host" && w[7] != "srflx" && w[7] != "prflx" && w[7] != "relay")
        return fail("the candidate type is unknown");
    // Extension fields come as name/value pairs; "generation 0 network-id 1" adds four words. An
    // odd remainder fails.
    if ((w.size() - 8) % 2 != 0) return fail("the candidate's extension fields are not in pairs");
    return {};
}

Result<SessionDescription> parse_native_description(ZarvelNativeRtcDescription description) {
    SdpType type;
    std::string_view prefix;
    // The type must match exactly, so "Offer" or " offer" is rejected as unsupported.
    if (description.type == "offer") {
        type = SdpType::offer;
        prefix = "Invalid native RTC offer SDP: ";
    } else if (description.type == "answer") {
        type = SdpType::answer;
        prefix = "Invalid native RTC answer SDP: ";
    } else if (description.type == "pranswer") {
        type = SdpType::pranswer;
        prefix = "Invalid native RTC provisional answer SDP: ";
    } else {
        return fail("Unsupported native RTC SDP type");
    }
    // Errors read, for example, "Invalid native RTC answer SDP: the description has no t= line".
    if (auto s = precheck_sdp(description.sdp); !s) return fail(std::string(prefix) + s.error());
    return SessionDescription{type, std::move(description.sdp)};
}

}  // namespace zarvel::native_webrtc
