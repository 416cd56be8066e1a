/*
 * Checks a JSON value against a record Shape in either the object or the array form and hands each
 * field that is present to the caller's FieldReader by its index. read judges the form, the length
 * and which fields are present; the callback judges each value, and its first failure ends the
 * reading. The sentence builders serve both read and callers that read values by hand.
 */
#include "common/record.hpp"

#include <vector>

#include "common/json.hpp"

namespace zarvel::record {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

}  // namespace

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string:
            // dump quotes and escapes the string, so it shows as string "x".
            return "string " + json::dump(value);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + json::dump(value) + "`";
        case Json::value_t::number_float:
            return "floating point `" + json::dump(value) + "`";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            // Any other kind, such as binary, falls here.
            return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::string unknown_field(std::string_view name, std::span<const Field> fields) {
    const std::string head = "unknown field `" + std::string(name) + "`, ";
    // With no fields there is nothing to list, so expected_names is not called.
    if (fields.empty()) return head + "there are no fields";
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.name);
    return head + "expected " + expected_names(names);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    return "unknown variant `" + std::string(name) + "`, expected " + expected_names(variants);
}

Status read(const Json& value, const Shape& shape, const FieldReader& field, std::size_t first) {
    const auto& fields = shape.fields;
    if (value.is_array()) {
        // Elements before first belong to the caller; an array no longer than first gives a count
        // of 0 instead of wrapping below zero.
        const std::size_t count = value.size() > first ? value.size() - first : 0;
        // Elements may be left off only at the end, and only for fields that may be left off both ways.
        std::size_t needed = fields.size();
        while (needed > 0 && fields[needed - 1].absent == Absent::allowed) --needed;
        // needed is the field count minus only the trailing run of allowed fields: for refused,
        // allowed, allowed it is 1, but for allowed, refused it stays 2, because a refused or
        // object_only field stops the run.
        if (count < needed)
            return fail(invalid_length(count, std::string(shape.name) + " with " + std::to_string(fields.size()) +
                                                  (fields.size() == 1 ? " element" : " elements")));
        // Too many elements gets its own sentence, without the record's name.
        if (count > fields.size()) return fail(invalid_length(count, "fewer elements in array"));
        for (std::size_t i = 0; i < count; ++i)
            if (auto s = field(i, value[first + i]); !s) return s;
        return {};
    }
    if (!value.is_object()) return fail(invalid_type(value, shape.name));
    std::vector<bool> given(fields.size(), false);
    // Keys are visited in the order the object holds them, so the reader's calls follow the
    // object's key order, not the fields' order.
    for (const auto& [key, v] : value.items()) {
        // The tag key is passed over before the lookup, so it is neither read nor counted as
        // unknown.
        if (!shape.tag_key.empty() && key == shape.tag_key) continue;
        std::size_t i = 0;
        while (i < fields.size() && fields[i].name != key) ++i;
        if (i == fields.size()) {
            // Without refuse_unknown_keys, a key that names no field is passed over silently.
            if (shape.refuse_unknown_keys) return fail(unknown_field(key, fields));
            continue;
        }
        if (auto s = field(i, v); !s) return s;
        given[i] = true;
    }
    // After all keys, a refused field that was never given fails, and only the first such field is
    // named; object_only and allowed fields keep the caller's defaults.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!given[i] && fields[i].absent == Absent::refused) return fail(missing_field(fields[i].name));
    return {};
}

}  // namespace zarvel::record
