#pragma once
// The room endpoint program as the room's endpoint: the process in its job, driven over its pipe.
#include <memory>

#include "common/result.hpp"
#include "desktop/src/media_room/room_state.hpp"
#include "desktop/src/media_room_process/media_room_process.hpp"

namespace zarvel::media_room {

// Starts the endpoint program (from the verified media runtime folder unless the options name
// another source).
Result<std::unique_ptr<RoomEndpoint>> launch_native_endpoint(
    media_room_process::RoomProcessOptions options = {});

}  // namespace zarvel::media_room
