/*
 * Byte-level UTF-8 helpers. decode_utf8 reads one code point, and validation, Unicode trimming and
 * code-point cutting loop on it. Counting, byte cutting, ASCII trimming and lower-casing look at
 * bytes alone, and append_utf8 encodes one code point.
 */
#include "common/text.hpp"

namespace zarvel {

// Requires i < s.size(). A truncated sequence, a bad continuation byte, an overlong form, a
// surrogate or a value above U+10FFFF gives U+FFFD and advances i by one byte only, so the next
// call restarts at the following byte.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xe0) == 0xc0) len = 2, cp = b0 & 0x1f, min = 0x80;
    else if ((b0 & 0xf0) == 0xe0) len = 3, cp = b0 & 0x0f, min = 0x800;
    else if ((b0 & 0xf8) == 0xf0) len = 4, cp = b0 & 0x07, min = 0x10000;
    else {
        ++i;
        return 0xfffd;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xfffd;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        cp = cp << 6 | (b & 0x3f);
    }
    // Example: C0 80 decodes to 0, which is below the two-byte minimum 0x80, so it is refused as
    // overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += len;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        char32_t c = decode_utf8(s, i);
        // A U+FFFD that took exactly the three bytes EF BF BD was really in the text; any other
        // U+FFFD marks an error.
        if (c == 0xfffd && !(i - at == 3 && s.substr(at, 3) == "\xef\xbf\xbd")) return false;
    }
    return true;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), which equals the code point
    // count only for valid text.
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t j = start;
        if (!is_unicode_space(decode_utf8(s, j))) break;
        start = j;
    }
    // end tracks the byte after the last non-space code point, so a text of spaces only gives an
    // empty view.
    std::size_t end = start, i = start;
    while (i < s.size()) {
        char32_t c = decode_utf8(s, i);
        if (!is_unicode_space(c)) end = i;
    }
    return s.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

std::string cut_code_points(std::string_view s, std::size_t max) {
    std::size_t i = 0, n = 0;
    // Each decode step counts as one code point, so a malformed byte counts as one.
    while (i < s.size() && n < max) {
        decode_utf8(s, i);
        ++n;
    }
    return std::string(s.substr(0, i));
}

std::string_view cut_bytes_on_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[max_bytes] exists because s is longer, and the cut moves back while it is a continuation
    // byte. Example: "a" then C3 A9 with max 2 backs up to 1 and gives "a".
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
    return s.substr(0, end);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Chooses the 1 to 4 byte form by the value's size: U+00E9 is below 0x800 and becomes C3 A9.
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

}  // namespace zarvel
