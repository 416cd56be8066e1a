#pragma once
// Reading a record from JSON in either of its two forms: an object keyed by field name, or an array
// holding the fields in declaration order. Every record the program takes from the front end is read
// here, so that all of them are refused in the same words:
//
//     invalid type: string "x", expected struct ZarvelApiRequestBody
//     invalid length 2, expected struct ZarvelApiRequestBody with 3 elements
//     invalid length 4, expected fewer elements in array
//     missing field `path`
//     unknown field `x`, expected `id` or `layer`            (records that refuse unknown keys)
//
// The reader checks the form, the length and which fields are there; the record's own code reads each
// field's value (and says what is wrong with it) through the callback, in the order the fields stand.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace zarvel::record {

using Json = json::Json;

// What a field that was left out becomes.
enum class Absent : std::uint8_t {
    refused,      // the record is refused ("missing field", or the array is too short)
    object_only,  // may be left out of the object form; the array form must still hold it
    allowed,      // may be left out of the object, and off the end of the array
};

struct Field {
    constexpr Field(std::string_view name_, Absent absent_ = Absent::refused) : name(name_), absent(absent_) {}
    std::string_view name;
    Absent absent;
};

struct Shape {
    constexpr Shape(std::string_view name_, std::span<const Field> fields_, bool refuse_unknown_keys_ = false,
                    std::string_view tag_key_ = {})
        : name(name_), fields(fields_), refuse_unknown_keys(refuse_unknown_keys_), tag_key(tag_key_) {}
    std::string_view name;  // as the sentences name it: "struct ZarvelApiRequestBody"
    std::span<const Field> fields;
    bool refuse_unknown_keys;  // an object key that names no field refuses the record
    std::string_view tag_key;  // an object key that is not a field (a variant's tag); skipped
};

// Called once for each field that is given, with its index in the shape and its value.
using FieldReader = std::function<Status(std::size_t field, const Json& value)>;

// Reads value as a record of the shape: an object, or an array whose elements from `first` on are the
// fields (the elements before it belong to the caller, such as a variant's tag). Fields left out get
// no call; the caller holds their defaults. The first fault ends the reading with its sentence.
Status read(const Json& value, const Shape& shape, const FieldReader& field, std::size_t first = 0);

// The sentences, for the values of fields and for records read by hand.
std::string describe(const Json& value);  // "string \"x\"", "integer `5`", "map", "sequence", "null"
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t got, std::string_view expected);
std::string missing_field(std::string_view name);
// "unknown field `x`, expected `a`", "… expected `a` or `b`", "… expected one of `a`, `b`, `c`",
// "… there are no fields".
std::string unknown_field(std::string_view name, std::span<const Field> fields);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (the same "or" and "one of" forms).
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);

}  // namespace zarvel::record
