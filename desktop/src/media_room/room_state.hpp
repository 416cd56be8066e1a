#pragma once
// The one native room of the process: its endpoint, session id, device identity, the session
// generation it was started under and its voice flags, all behind one lock. Every operation here
// blocks (endpoint exchanges, start and stop) and runs on the blocking pool or a room thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"

#include "common/poison.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "desktop/src/media_room/translation.hpp"

namespace zarvel::media_room {

using Json = json::Json;

// Ends every process of a room at once, without the room state lock (the watchdog's own handle).
class RoomKill {
public:
    virtual ~RoomKill() = default;
    virtual void terminate() = 0;
};

// A running room endpoint. Releasing it runs the stop sequence (input closed, a grace period, then the
// whole job is killed).
class RoomEndpoint {
public:
    virtual ~RoomEndpoint() = default;
    // One command; the reply's value (null when it has none) or the error text.
    virtual Result<Json> send(const Json& command) = 0;
    // A handle of the watchdog's own that can end the room's processes.
    virtual Result<std::unique_ptr<RoomKill>> cancel_handle() = 0;
    // The endpoint's process id, when it is a process (diagnostics and tests).
    virtual int pid() const { return -1; }
};

struct NativeRoomState {
    std::unique_ptr<RoomEndpoint> room;
    // These keep the last room's values after it closed; only `room` tells whether one is open.
    Uuid session_id;
    Uuid own_device;
    std::uint64_t generation = 0;
    VoiceFlags voice;
};

Poisonable<NativeRoomState>& native_room_state();

// Starts the endpoint and greets it with its identity; the reply's `pin` (null when missing).
Result<Json> init_native_room(const Uuid& own_device, const Uuid& session_id, std::uint64_t generation);

// Tells the endpoint to connect; its reply with `session_id` and `own_device` added.
Result<Json> connect_native_room(const std::optional<Uuid>& session_id, const std::string& ws_url,
                                 const std::string& ticket, const std::optional<std::string>& vouch,
                                 const Uuid& room_id, const Uuid& user_id);

// Hands the endpoint a renewed ticket; its reply with `session_id` and `own_device` added.
Result<Json> renew_native_room_ticket(const std::optional<Uuid>& session_id, const std::string& ticket,
                                      const std::optional<std::string>& vouch);

// Closes the open room (only when it has this session id, if one is given); the endpoint has ended
// before the lock is released.
void close_native_room(const std::optional<Uuid>& session_id);

// Whether the open room is this session's, started under this generation.
bool is_room_current(const Uuid& session_id, std::uint64_t generation);

// The endpoint's reply with the room's `session_id` (text) and `own_device` (16 bytes) set; null counts
// as an empty object.
Result<Json> with_room_identity(Json reply, const NativeRoomState& state);

// Runs fn on the open room after the checks every command on it starts with (a room is open, the
// account has not moved — else the room is closed —, and it is the named session when one is given);
// the reply gets the room's identity.
Result<Json> on_open_room(const std::optional<Uuid>& session_id,
                          const std::function<Result<Json>(NativeRoomState&)>& fn);

}  // namespace zarvel::media_room
