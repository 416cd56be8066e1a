#pragma once
// UTF-8 text helpers: validity, Unicode white-space trimming, and cutting on whole code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace zarvel {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Number of code points of valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// True for the Unicode White_Space code points.
bool is_unicode_space(char32_t c);

// Trims leading and trailing Unicode white space (the text must be valid UTF-8).
std::string_view trim_unicode(std::string_view text);
// ASCII-only trim (space, tab, CR, LF, FF, VT).
std::string_view trim_ascii(std::string_view text);

// The first max_code_points code points of the text, never cutting inside a UTF-8 sequence.
std::string cut_code_points(std::string_view text, std::size_t max_code_points);
// The longest prefix of at most max_bytes bytes that ends on a code point boundary.
std::string_view cut_bytes_on_boundary(std::string_view text, std::size_t max_bytes);

// ASCII lower-casing (bytes >= 0x80 are kept).
std::string ascii_lower(std::string_view text);

// Decodes one code point at text[i], advancing i; returns U+FFFD on malformed input.
char32_t decode_utf8(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

}  // namespace zarvel
