#pragma once
// Strict JSON reading over nlohmann-json: duplicate keys are refused, and integer readers check the
// number's kind and width (a 1.5 or a -1 is not a u32).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace zarvel::json {

using Json = nlohmann::json;

// Parses a whole text; refuses syntax errors, duplicate object keys and trailing content.
// The error names what is wrong ("duplicate key \"a\"", "syntax error at byte 7").
Result<Json> parse_strict(std::string_view text);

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
