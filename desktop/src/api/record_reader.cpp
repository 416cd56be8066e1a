/*
 * Builds the one-line error texts for command argument records that do not fit. Each puts a short
 * description of the offending JSON value beside what was expected. For example, invalid_type on
 * the number 5 with "a string" gives "invalid type: integer `5`, expected a string".
 */
#include "desktop/src/api/record_reader.hpp"

#include "common/json.hpp"

namespace zarvel::api::record {

std::string describe(const json::Json& value) {
    switch (value.type()) {
        case json::Json::value_t::null:
            return "null";
        case json::Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::Json::value_t::string:
            // The value is dumped as JSON, so it keeps its quotes and escapes.
            return "string " + json::dump(value);
        case json::Json::value_t::number_integer:
        case json::Json::value_t::number_unsigned:
            return "integer `" + json::dump(value) + "`";
        case json::Json::value_t::number_float:
            return "floating point `" + json::dump(value) + "`";
        case json::Json::value_t::array:
            return "sequence";
        case json::Json::value_t::object:
            return "map";
        // Catches every other kind, such as binary or discarded values.
        default:
            return "value";
    }
}

std::string invalid_type(const json::Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::string invalid_length(std::size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

}  // namespace zarvel::api::record
