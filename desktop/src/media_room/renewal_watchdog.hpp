#pragma once
// The two companions of a connected room: the renewal task (a fresh signed admission and `room_renew`
// every renewal period, the room closed at the first failure) and the watchdog (every watchdog period:
// an account change or the room's life limit ends every process of its job and closes the room).
// Both end by themselves once their room is gone.
#include <cstdint>
#include <memory>
#include <string>

#include "common/json.hpp"

#include "common/uuid.hpp"
#include "desktop/src/media_room/admission.hpp"
#include "desktop/src/media_room/room_state.hpp"

namespace zarvel::media_room {

struct RenewalPlan {
    std::string ws_url;  // the address the room was connected with
    Json pin;
    Uuid session_id;
    std::uint64_t generation = 0;
    Uuid user_id;
    VoiceRoom room;
};

// Starts the renewal task on the task runtime; nothing waits for it.
void start_room_renewal(RenewalPlan plan);

// Starts the watchdog on a thread of its own that nobody joins; it owns the job handle.
void start_room_watchdog(const Uuid& session_id, std::uint64_t generation, std::unique_ptr<RoomKill> kill);

// The number of companions still running (for tests that wait for them to end).
int running_room_companions();

}  // namespace zarvel::media_room
