#pragma once
// The media room as the front end drives it: join, control (leave included), and the push-to-talk
// key entry. The join and the control run as tasks of the asynchronous runtime and hand their
// blocking steps to the blocking pool.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/asio.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "desktop/src/media_room/control.hpp"

namespace zarvel::media_room {

using Json = json::Json;

struct JoinRequest {
    std::optional<std::string> kind;
    std::optional<std::string> community_id;
    std::optional<std::string> channel_id;
    std::optional<std::string> room_id;
};

// zarvel_media_room_join: the endpoint's answer to room_connect with `session_id` and `own_device`.
asio::awaitable<Result<Json>> media_room_join(std::string window, JoinRequest request);

// zarvel_media_room_control.
asio::awaitable<Result<Json>> media_room_control(std::string window, std::string session_id, Control message);

// The body of a control message on the blocking pool.
Result<Json> apply_room_control(const Uuid& session_id, const Control& message);

// The push-to-talk key went down (true) or up (false). Blocks for the room state lock and, in
// push-to-talk mode, for the endpoint's answer to the mute it sends.
void set_push_to_talk_pressed(bool pressed);

// The usable camera names: trimmed, empty or over 256 bytes (or not UTF-8) left out, at most 32.
std::vector<std::string> usable_camera_names(const std::vector<std::string>& names);

// Runs a task to its end from a thread outside the runtime's workers (tests, blocking callers).
Result<Json> run_task(asio::awaitable<Result<Json>> task);

}  // namespace zarvel::media_room
