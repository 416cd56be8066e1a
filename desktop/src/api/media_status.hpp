#pragma once
// The three media status reports: what the native media side offers. Two are fixed; the call runtime
// status follows the stored session.
#include <nlohmann/json.hpp>

namespace zarvel::api {

nlohmann::ordered_json media_core_status();
nlohmann::ordered_json media_runtime_profile();
nlohmann::ordered_json call_runtime_status();

}  // namespace zarvel::api
