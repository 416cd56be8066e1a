#pragma once
// The three media status reports: what the native media side offers (their rows are bound in
// media_room_commands.cpp). Two are fixed; the call runtime status follows the stored session.
#include "common/json.hpp"

namespace zarvel::media_room {

json::Json media_core_status();
json::Json media_runtime_profile();
json::Json call_runtime_status();

}  // namespace zarvel::media_room
