#pragma once
// The project's one JSON type and its strict reading over nlohmann-json: duplicate keys are refused,
// and integer readers check the number's kind and width (a 1.5 or a -1 is not a u32).
//
// Json keeps object keys in insertion order (and a parsed text's keys in the order they stand), so a
// record built field by field reaches the page in that order. Headers that only name the type include
// common/json_fwd.hpp instead of this one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace zarvel::json {

// Deepest nesting of arrays and objects the strict reader takes: far beyond any record the program
// reads, and far below what copying or writing out a value (which recurse) can survive.
inline constexpr std::size_t kMaxDepth = 256;

// Parses a whole text; refuses syntax errors, duplicate object keys, trailing content and nesting
// deeper than kMaxDepth. The error names what is wrong ("duplicate key \"a\"", "syntax error at
// byte 7", "nested deeper than 256 levels").
Result<Json> parse_strict(std::string_view text);

// For texts read with the library's own lenient parser: false when the arrays and objects of the text
// nest deeper than max_depth (a scan that skips strings; exact for well-formed JSON).
bool within_depth(std::string_view text, std::size_t max_depth = kMaxDepth);

// Integer readers: only JSON integers (no fractions, no exponents that make a float) within range.
std::optional<std::uint64_t> as_u64(const Json& v);
std::optional<std::uint32_t> as_u32(const Json& v);
std::optional<std::uint16_t> as_u16(const Json& v);
std::optional<std::uint8_t> as_u8(const Json& v);
std::optional<std::int64_t> as_i64(const Json& v);
std::optional<std::int32_t> as_i32(const Json& v);
// Any JSON number (integer or float), as a double.
std::optional<double> as_number(const Json& v);

// Member lookup on an object; nullptr when v is not an object or has no such key.
const Json* member(const Json& v, std::string_view key);

// Compact serialisation that never throws on invalid UTF-8 (replaced by U+FFFD).
std::string dump(const Json& v);

}  // namespace zarvel::json
