#pragma once
// The project's JSON type by name only, for headers that pass it by reference or declare functions
// taking or returning it. Sources that build or read values include common/json.hpp.
#include <nlohmann/json_fwd.hpp>

namespace zarvel::json {

// Object keys keep their insertion order.
using Json = nlohmann::ordered_json;

}  // namespace zarvel::json
