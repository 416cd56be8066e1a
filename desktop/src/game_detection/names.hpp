#pragma once
// Name rules shared by the launcher indexes and the detectables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel::game_detection {

// U+0000..U+001F and U+007F..U+009F.
bool is_control_char(char32_t c);
bool has_control_char(std::string_view text);

// The lower-case file name of an executable name or path: at most 1,024 bytes in; the part after
// the last '\' or '/', trimmed and lower-cased; refused when empty, over 128 characters or holding
// a control character. No extension is required, added or removed.
std::optional<std::string> normalize_exe_name(std::string_view raw);

// Trimmed, then cut to its first 256 characters.
std::string clean_name(std::string_view raw);

// An optional '+' then ASCII digits only, within the unsigned 32-bit range.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// ASCII-case-insensitive equality.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace zarvel::game_detection
