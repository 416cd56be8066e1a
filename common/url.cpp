/*
 * Parses URL text into a Url, alone or against a base, along the lines of the URL Standard: the
 * input is cleaned, a scheme is read, and the rest goes to the authority, path and query/fragment
 * parsers in turn. Special schemes get backslashes as slashes, dot-segment resolution, and host
 * parsing through percent-decoding, IDNA via ICU and IPv4 detection; other schemes keep opaque
 * hosts or opaque paths. Each part is percent-encoded with its own set as it is stored, so href
 * joins the fields without encoding again.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cctype>
#include <vector>

#include "common/text.hpp"

namespace zarvel::url {

namespace {

// For special schemes a backslash separates like '/'; for others it is a plain character.
bool is_slash(char c, bool special) {
    return c == '/' || (special && c == '\\');
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return hex_digit(c) >= 0;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Every set encodes bytes below 0x20, DEL and everything above 0x7E, so each byte of non-ASCII
// text; c0 stops there, and the other sets each add a few printable characters.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::c0:
            return false;
        case EncodeSet::fragment:
            return any(" \"<>`");
        case EncodeSet::query:
            return any(" \"#<>");
        case EncodeSet::special_query:
            return any(" \"#<>'");
        case EncodeSet::path:
            return any(" \"#<>?^`{}");
        case EncodeSet::userinfo:
            return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Hex digits are upper-case: a space in a path becomes %20, and é (C3 A9) becomes %C3%A9.
void encode_into(std::string& out, std::string_view in, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += ch;
        }
    }
}

std::string encode(std::string_view in, EncodeSet set) {
    std::string out;
    encode_into(out, in, set);
    return out;
}

// ---- hosts ----

bool forbidden_host_char(unsigned char c) {
    // '%' is not forbidden here, so a non-special host keeps its percent escapes.
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_char(unsigned char c) {
    // Domains are checked after decoding and IDNA, so controls, DEL and '%' are refused too.
    return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Parses one IPv4 part; false on failure.
bool ipv4_number(std::string_view s, std::uint64_t& out) {
    // A part may be decimal, octal with a leading 0, or hex with 0x; "0x" or "0" alone is 0.
    // Example: "0x7f" is 127, "010" is 8, and "09" fails as octal.
    if (s.empty()) return false;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    out = 0;
    if (s.empty()) return true;
    for (char c : s) {
        int v;
        if (radix == 16 && is_hex(c))
            v = hex_digit(c);
        else if (radix == 10 && is_digit(c))
            v = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            v = c - '0';
        else
            return false;
        out = out * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(v);
        // The cap stops long digit strings from overflowing; any value this large is refused
        // anyway by parse_ipv4's range checks.
        if (out > 0xffffffffull * 256) out = 0xffffffffull * 256;  // saturate: too large anyway
    }
    return true;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(c);
        if (all_digits) return true;
    }
    std::uint64_t ignored;
    return ipv4_number(last, ignored) && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

// Splits on dots, drops one trailing empty part and allows at most four parts; every part but the
// last must be at most 255.
Result<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        std::uint64_t n;
        if (!ipv4_number(p, n)) return fail("invalid IPv4 address");
        nums.push_back(n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return fail("invalid IPv4 address");
    const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t addr = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((addr >> (8 * i)) & 0xff);
        if (i) out += '.';
    }
    return out;
}

// Reads up to eight 16-bit pieces of one to four hex digits. A "::" moves the piece index on by
// one, leaving that piece zero, and records the next index in compress; the pieces read after it
// are moved to the end at the close. A dotted IPv4 tail fills two pieces.
Result<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t i = 0;
    const auto n = in.size();
    // A leading ':' must be part of "::" and counts as one zero piece, so compress starts at 1.
    if (i < n && in[i] == ':') {
        if (i + 1 >= n || in[i + 1] != ':') return fail("invalid IPv6 address");
        i += 2;
        compress = ++piece;
    }
    while (i < n) {
        if (piece == 8) return fail("invalid IPv6 address");
        // A ':' at the start of a step follows the ':' that ended the previous piece, so it is the
        // second half of "::"; a second "::" fails.
        if (in[i] == ':') {
            if (compress != -1) return fail("invalid IPv6 address");
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && i < n && is_hex(in[i])) {
            value = value * 16 + static_cast<unsigned>(hex_digit(in[i]));
            ++i;
            ++length;
        }
        // A '.' after hex digits means those digits begin an IPv4 address: the cursor moves back
        // to read them again as decimal, and two free pieces must remain.
        if (i < n && in[i] == '.') {
            if (length == 0) return fail("invalid IPv6 address");
            i -= static_cast<std::size_t>(length);
            if (piece > 6) return fail("invalid IPv6 address");
            int seen = 0;
            while (i < n) {
                int v4 = -1;
                if (seen > 0) {
                    if (in[i] == '.' && seen < 4)
                        ++i;
                    else
                        return fail("invalid IPv6 address");
                }
                if (i >= n || !is_digit(in[i])) return fail("invalid IPv6 address");
                while (i < n && is_digit(in[i])) {
                    const int d = in[i] - '0';
                    // Each decimal part is at most 255 with no leading zero, so "01" fails; every
                    // two parts fill one piece as its high and low byte.
                    if (v4 == -1)
                        v4 = d;
                    else if (v4 == 0)
                        return fail("invalid IPv6 address");
                    else
                        v4 = v4 * 10 + d;
                    if (v4 > 255) return fail("invalid IPv6 address");
                    ++i;
                }
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            // Fewer than four parts, as in "::1.2.3", fails.
            if (seen != 4) return fail("invalid IPv6 address");
            break;
        }
        // A ':' after a piece must be followed by more input, so a trailing single ':' fails, as
        // does any other character.
        if (i < n && in[i] == ':') {
            ++i;
            if (i >= n) return fail("invalid IPv6 address");
        } else if (i < n) {
            return fail("invalid IPv6 address");
        }
        a[piece++] = static_cast<std::uint16_t>(value);
    }
    // Pieces from compress on are swapped to the end, leaving zeros where "::" stood. Example:
    // "1::2" puts 1 at index 0, sets compress to 2 and puts 2 at index 2; one swap moves 2 to
    // index 7, giving 1,0,0,0,0,0,0,2. Without "::" exactly eight pieces are needed.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("invalid IPv6 address");
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    // best_len starts at 1, so only runs of two or more zeros are compressed; the strict > keeps
    // the first of equal runs.
    for (int s = 0; s < 8;) {
        if (a[s] != 0) {
            ++s;
            continue;
        }
        int e = s;
        while (e < 8 && a[e] == 0) ++e;
        if (e - s > best_len) best = s, best_len = e - s;
        s = e;
    }
    std::string out = "[";
    bool ignore0 = false;
    static constexpr char digits[] = "0123456789abcdef";
    for (int p = 0; p < 8; ++p) {
        if (ignore0 && a[p] == 0) continue;
        ignore0 = false;
        if (p == best) {
            out += p == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Lower-case hex without leading zeros, so 0x0102 prints as 102.
        std::string h;
        unsigned v = a[p];
        do {
            h.insert(h.begin(), digits[v & 0xf]);
            v >>= 4;
        } while (v);
        out += h;
        if (p != 7) out += ':';
    }
    out += ']';
    return out;
}

// ASCII domains with no "xn--" are only lower-cased; the rest go through ICU's UTS #46 mapping to
// ASCII with bidi and CONTEXTJ checks.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool plain = true;
    for (unsigned char c : domain) plain = plain && c < 0x80;
    std::string lowered = ascii_lower(domain);
    if (plain && lowered.find("xn--") == std::string::npos) {
        if (lowered.empty()) return fail("invalid host");
        return lowered;
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return fail("invalid host");
    // The first buffer is a guess at the size; on overflow ICU reports the length it needed, and
    // the call is repeated with exactly that much.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(len), '\0');
        len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the URL Standard.
    const std::uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                  UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Any error flag outside the ignored ones, a failed status or an empty result refuses the
    // host.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || len <= 0) return fail("invalid host");
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// A bracketed host is IPv6. A non-special host is checked for forbidden characters and kept with
// only controls and non-ASCII encoded. A special host is percent-decoded, must be valid UTF-8,
// goes through IDNA, is checked again, and becomes IPv4 when its last label is a number.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return fail("invalid host");
        return encode(input, EncodeSet::c0);
    }
    const std::string domain = percent_decode(input);
    if (!is_valid_utf8(domain)) return fail("invalid host");
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (unsigned char c : *ascii)
        if (forbidden_domain_char(c)) return fail("invalid host");
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// A two-byte segment must be exactly ".."; longer ones are lower-cased so that ".%2E" and "%2E%2e"
// match.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l = ascii_lower(s);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool windows_drive_letter(std::string_view s, bool normalized_only) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Appends the segments of input to segs (resolving dot segments).
void parse_path_into(std::vector<std::string>& segs, std::string_view input, bool special, bool file) {
    // Splits on '/', and also on '\' for special schemes; the position just past the input closes
    // the last segment. Each kept segment is path-encoded.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        const bool end = i == input.size();
        if (!end && !(input[i] == '/' || (special && input[i] == '\\'))) continue;
        std::string_view seg = input.substr(start, i - start);
        start = i + 1;
        // ".." removes the previous segment, unless that is a file URL's lone drive letter. At the
        // end of the input it, and ".", leave an empty segment that keeps the trailing slash:
        // "a/b/.." gives a and "", written "/a/".
        if (is_double_dot(seg)) {
            if (!segs.empty() && !(file && segs.size() == 1 && windows_drive_letter(segs[0], true)))
                segs.pop_back();
            if (end) segs.emplace_back();
        } else if (is_single_dot(seg)) {
            if (end) segs.emplace_back();
        } else {
            std::string s = encode(seg, EncodeSet::path);
            // In a file URL a first segment such as "C|" is normalised to "C:".
            if (file && segs.empty() && windows_drive_letter(s, false)) s[1] = ':';
            segs.push_back(std::move(s));
        }
    }
}

// The stored path begins with '/', so splitting starts after it: "/a/b" gives a and b, "/" gives
// one empty segment, and "" gives none.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> segs;
    if (path.empty()) return segs;
    std::size_t start = 1;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            segs.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return segs;
}

std::string join_path(const std::vector<std::string>& segs) {
    std::string out;
    for (const auto& s : segs) {
        out += '/';
        out += s;
    }
    return out;
}

// Splits "path?query#fragment" into its parts.
struct Tail {
    std::string_view path;
    std::optional<std::string_view> query, fragment;
};
Tail split_tail(std::string_view rest) {
    Tail t;
    // The fragment is cut first, so a '?' inside it stays in the fragment.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        t.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    const auto q = rest.find('?');
    if (q != std::string_view::npos) {
        t.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    t.path = rest;
    return t;
}

void set_query_fragment(Url& u, const Tail& t) {
    // Special schemes also encode the apostrophe in the query.
    if (t.query) u.query = encode(*t.query, u.special() ? EncodeSet::special_query : EncodeSet::query);
    if (t.fragment) u.fragment = encode(*t.fragment, EncodeSet::fragment);
}

// Parses "authority rest" after the slashes. rest is what follows the authority.
Status parse_authority(Url& u, std::string_view& rest) {
    const bool special = u.special();
    // The authority runs to the first '/', '?' or '#', or '\' for special schemes; rest is moved
    // past it.
    std::size_t end = 0;
    while (end < rest.size()) {
        const char c = rest[end];
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
        ++end;
    }
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' ends the credentials, so an earlier '@' stays in them as %40; the username ends
    // at the first ':'.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto colon = userinfo.find(':');
        u.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos)
            u.password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
        if (authority.empty()) return fail("invalid credentials");
    }
    // The host ends at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    // Brackets are tracked so that an IPv6 host's colons are not taken for the port separator.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            in_brackets = true;
        else if (authority[i] == ']')
            in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (u.scheme == "file") {
        if (colon != std::string_view::npos) return fail("invalid host");
        if (windows_drive_letter(host_text, false)) {
            // "file://C:/x" is a path, not a host.
            rest = std::string_view(host_text.data(), host_text.size() + rest.size());
            u.host = "";
            return {};
        }
        if (host_text.empty()) {
            u.host = "";
            return {};
        }
        auto h = parse_host(host_text, true);
        if (!h) return fail(h.error());
        // In a file URL, "localhost" becomes the empty host.
        u.host = *h == "localhost" ? "" : *h;
        return {};
    }
    if (host_text.empty()) {
        if (special || colon != std::string_view::npos || !u.username.empty() || !u.password.empty())
            return fail("missing host");
        u.host = "";
        return {};
    }
    auto h = parse_host(host_text, special);
    if (!h) return fail(h.error());
    u.host = *h;
    if (colon != std::string_view::npos) {
        std::string_view p = authority.substr(colon + 1);
        if (!p.empty()) {
            // Digits only, checked after each digit so a long string cannot overflow; an empty
            // port after ':' leaves no port.
            std::uint32_t port = 0;
            for (char c : p) {
                if (!is_digit(c)) return fail("invalid port");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return fail("invalid port");
            }
            if (default_port(u.scheme) != port) u.port = static_cast<std::uint16_t>(port);
        }
    }
    return {};
}

// The path (and query, fragment) of a hierarchical URL; segs holds any inherited segments.
void finish_path(Url& u, std::vector<std::string> segs, std::string_view rest) {
    // One leading slash is removed before splitting, since join_path puts one back before each
    // segment.
    Tail t = split_tail(rest);
    const bool special = u.special();
    std::string_view p = t.path;
    if (!p.empty() && (p[0] == '/' || (special && p[0] == '\\'))) p.remove_prefix(1);
    if (!t.path.empty() || special) parse_path_into(segs, p, special, u.scheme == "file");
    u.path = join_path(segs);
    if (special && u.path.empty()) u.path = "/";
    set_query_fragment(u, t);
}

Result<Url> parse_relative(std::string_view in, const Url& base);

}  // namespace

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const {
    return is_special_scheme(scheme);
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    // Only these schemes have a tuple origin; file and all others give "null". An unset port is
    // left out, which is also how a default port is stored.
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        std::string out = scheme + "://" + host.value_or("");
        if (port) out += ":" + std::to_string(*port);
        return out;
    }
    return "null";
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// Decodes text; a '%' without two hex digits after it is kept (lenient) or refuses the text.
std::optional<std::string> decode(std::string_view text, bool strict) {
    // A '%' needs two hex digits after it, so "%zz" and a "%4" at the end are malformed; the
    // lenient form keeps such a '%' and goes on. Decoded bytes may be anything, including invalid
    // UTF-8.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            if (strict) return std::nullopt;
            out += '%';
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    // The lenient decoder never returns nullopt, so the dereference always finds a value.
    return *decode(text, false);
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
    return decode(text, true);
}

// Before anything is read, bytes at or below 0x20 are trimmed at both ends, and tab, LF and CR are
// removed everywhere.
Result<Url> parse(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::string_view in = cleaned;

    Url u;
    std::optional<std::string> scheme;
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':' and stored
    // lower-case; without the ':' the whole input is relative.
    if (!in.empty() && is_alpha(in[0])) {
        std::size_t i = 1;
        while (i < in.size() &&
               (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
            ++i;
        if (i < in.size() && in[i] == ':') {
            scheme = ascii_lower(in.substr(0, i));
            in.remove_prefix(i + 1);
        }
    }

    if (scheme) {
        u.scheme = *scheme;
        const bool special = u.special();
        if (special && base && base->scheme == u.scheme && u.scheme != "file" &&
            !(in.size() >= 2 && is_slash(in[0], true) && is_slash(in[1], true))) {
            // "http:foo" against an http base: a relative reference.
            return parse_relative(in, *base);
        }
        if (u.scheme == "file") {
            if (in.size() >= 2 && is_slash(in[0], true) && is_slash(in[1], true)) {
                in.remove_prefix(2);
                if (auto s = parse_authority(u, in); !s) return fail(s.error());
            } else {
                u.host = "";
            }
            finish_path(u, {}, in);
            return u;
        }
        if (special) {
            while (!in.empty() && is_slash(in[0], true)) in.remove_prefix(1);
            if (auto s = parse_authority(u, in); !s) return fail(s.error());
            finish_path(u, {}, in);
            return u;
        }
        if (in.size() >= 2 && in[0] == '/' && in[1] == '/') {
            in.remove_prefix(2);
            if (auto s = parse_authority(u, in); !s) return fail(s.error());
            finish_path(u, {}, in);
            return u;
        }
        // A non-special URL with a path but no "//" has no host at all, so href writes no "//".
        if (!in.empty() && in[0] == '/') {
            finish_path(u, {}, in);
            return u;
        }
        // Opaque path.
        Tail t = split_tail(in);
        // Anything else, such as "mailto:a@b", is an opaque path: kept whole with only controls
        // and non-ASCII encoded, and never split into segments.
        u.opaque_path = true;
        u.path = encode(t.path, EncodeSet::c0);
        if (t.query) u.query = encode(*t.query, EncodeSet::query);
        if (t.fragment) u.fragment = encode(*t.fragment, EncodeSet::fragment);
        return u;
    }

    if (!base) return fail("relative URL without a base");
    return parse_relative(in, *base);
}

namespace {

Result<Url> parse_relative(std::string_view in, const Url& b) {
    const Url* base = &b;
    Url u;
    // An opaque base takes only a fragment: the result is the base with its fragment replaced.
    if (base->opaque_path) {
        if (in.empty() || in[0] != '#') return fail("relative URL against an opaque base");
        Url r = *base;
        r.fragment = encode(in.substr(1), EncodeSet::fragment);
        return r;
    }
    u.scheme = base->scheme;
    const bool special = u.special();
    // "//" replaces everything from the authority on and keeps only the base's scheme.
    if (in.size() >= 2 && is_slash(in[0], special) && is_slash(in[1], special)) {
        in.remove_prefix(2);
        if (special) {
            while (!in.empty() && is_slash(in[0], true)) in.remove_prefix(1);
        }
        if (auto s = parse_authority(u, in); !s) return fail(s.error());
        finish_path(u, {}, in);
        return u;
    }
    u.username = base->username;
    u.password = base->password;
    u.host = base->host;
    u.port = base->port;
    // A leading slash replaces the base's path, query and fragment while keeping its authority.
    if (!in.empty() && is_slash(in[0], special)) {
        finish_path(u, {}, in);
        return u;
    }
    // An empty reference gives the base without its fragment.
    if (in.empty()) {
        u.path = base->path;
        u.query = base->query;
        return u;
    }
    // "?q" keeps the base's path with a new query; "#f" keeps the base's path and query with a new
    // fragment.
    if (in[0] == '?' || in[0] == '#') {
        u.path = base->path;
        if (in[0] == '#') u.query = base->query;
        Tail t = split_tail(in);
        set_query_fragment(u, t);
        return u;
    }
    // Otherwise the reference replaces the base's last segment: "/a/b" with "c" gives "/a/c", and
    // with "../c" gives "/c". A file URL's lone drive letter is kept.
    std::vector<std::string> segs = split_path(base->path);
    if (!segs.empty() && !(u.scheme == "file" && segs.size() == 1 && windows_drive_letter(segs[0], true)))
        segs.pop_back();
    Tail t = split_tail(in);
    parse_path_into(segs, t.path, special, u.scheme == "file");
    u.path = join_path(segs);
    if (special && u.path.empty()) u.path = "/";
    set_query_fragment(u, t);
    return u;
}

}  // namespace

}  // namespace zarvel::url
