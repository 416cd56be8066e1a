#pragma once
// Descriptions for command argument records that do not fit, in the words the command layer passes on.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zarvel::api::record {

// "string \"x\"", "integer `5`", "map", "sequence", "null", "boolean `true`"
std::string describe(const json::Json& value);
std::string invalid_type(const json::Json& value, std::string_view expected);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t got, std::string_view expected);

}  // namespace zarvel::api::record
