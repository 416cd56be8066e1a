/*
 * Text rules for names read from launcher files: control-character tests over decoded code points,
 * executable-name normalisation, display-name cleanup, strict decimal parsing and ASCII
 * case-insensitive equality.
 */
#include "desktop/src/game_detection/names.hpp"

#include "common/text.hpp"
#include "common/unicode_case.hpp"
#include "desktop/src/game_detection/path_rules.hpp"

namespace zarvel::game_detection {

bool is_control_char(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

bool has_control_char(std::string_view text) {
    std::size_t i = 0;
    // decode_utf8 advances i itself, so the loop always makes progress, including over ill-formed
    // bytes.
    while (i < text.size())
        if (is_control_char(decode_utf8(text, i))) return true;
    return false;
}

std::optional<std::string> normalize_exe_name(std::string_view raw) {
    // The byte limit is applied to the raw input before any conversion, while the 128 limit below
    // counts code points after lower-casing.
    if (raw.size() > 1024) return std::nullopt;
    const std::string text = utf8_lossy(raw);
    std::string_view name = trim_unicode(text);
    // For example, " C:\Games\Foo.EXE " becomes "Foo.EXE" here and "foo.exe" after lower-casing.
    if (const auto cut = name.find_last_of("\\/"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    name = trim_unicode(name);
    std::string lower = unicode_lower(name);
    if (lower.empty() || count_code_points(lower) > 128 || has_control_char(lower)) return std::nullopt;
    return lower;
}

std::string clean_name(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    return cut_code_points(trim_unicode(text), 256);
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Because value is 64-bit, one more digit cannot wrap before this test, so "4294967296" is
        // refused; "-1" and a lone "+" are refused too.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded; every other byte, including UTF-8 bytes, must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace zarvel::game_detection
