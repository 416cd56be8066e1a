/*
 * Keeps the process's single native room in one lock-guarded state and carries out its lifecycle.
 * init_native_room launches and greets an endpoint. connect_native_room and
 * renew_native_room_ticket send through on_open_room, and close_native_room releases the endpoint.
 * Each function takes the lock first; a poisoned lock becomes a failure, or a silent return where
 * nothing is answered. Endpoints are always released while the lock is held, so their stop has
 * finished before the next room operation sees the state.
 */
#include "desktop/src/media_room/room_state.hpp"

#include "common/json.hpp"
#include "desktop/src/media_room/endpoint_ids.hpp"
#include "desktop/src/media_room/services.hpp"

namespace zarvel::media_room {

// Every call returns the same object. The function-local static is initialised once, even when the
// first calls race.
Poisonable<NativeRoomState>& native_room_state() {
    static auto* state = new Poisonable<NativeRoomState>();  // lives until exit
    return *state;
}

// A null reply becomes an object carrying only the two identity fields. An array, string or number
// reply is refused. Existing session_id or own_device members are overwritten.
Result<Json> with_room_identity(Json reply, const NativeRoomState& state) {
    if (reply.is_null()) reply = Json::object();
    if (!reply.is_object()) return fail("Native room reply shape");
    reply["session_id"] = state.session_id.to_string();
    reply["own_device"] = uuid_bytes(state.own_device);
    return reply;
}

// The room check, the generation check and the launch all happen under one lock hold. Two joins
// cannot both launch: the second waits and then sees the first's room.
Result<Json> init_native_room(const Uuid& own_device, const Uuid& session_id, std::uint64_t generation) {
    auto state = native_room_state().lock();
    if (!state) return fail("Native room state");
    if ((*state)->room) return fail("Leave the current native room first");
    const RoomServices& services = room_services();
    if (services.session_generation() != generation) return fail("Zarvel session changed");
    auto launched = services.launch_endpoint();
    if (!launched) return fail(launched.error());
    // On a failed launch or a failed greeting, the state is left untouched and still holds the
    // previous room's identity values.
    std::unique_ptr<RoomEndpoint> room = std::move(*launched);
    auto reply = room->send(Json{{"op", "init"}, {"identity", uuid_bytes(own_device)}});
    if (!reply) {
        room.reset();  // the stop sequence runs before the error is answered
        return fail(reply.error());
    }
    (*state)->room = std::move(room);
    (*state)->session_id = session_id;
    (*state)->own_device = own_device;
    (*state)->generation = generation;
    (*state)->voice = VoiceFlags{};
    // The pin is returned in whatever JSON form the endpoint sent it.
    const Json* pin = json::member(*reply, "pin");
    return pin ? *pin : Json(nullptr);
}

// The generation test comes before the session test, so an account change closes the room even
// when the caller named another session. With no session id given, any open room is used. An error
// from fn is returned without the identity fields.
Result<Json> on_open_room(const std::optional<Uuid>& session_id,
                          const std::function<Result<Json>(NativeRoomState&)>& fn) {
    auto state = native_room_state().lock();
    if (!state) return fail("Native room state");
    NativeRoomState& s = **state;
    if (!s.room) return fail("Join the native room first");
    if (room_services().session_generation() != s.generation) {
        auto closing = std::move(s.room);
        // The endpoint stops here while the lock is held. The other state fields keep the closed
        // room's values.
        closing.reset();
        return fail("Zarvel session changed; native room closed");
    }
    if (session_id && *session_id != s.session_id) return fail("Native room changed");
    auto reply = fn(s);
    if (!reply) return reply;
    return with_room_identity(std::move(*reply), s);
}

Result<Json> connect_native_room(const std::optional<Uuid>& session_id, const std::string& ws_url,
                                 const std::string& ticket, const std::optional<std::string>& vouch,
                                 const Uuid& room_id, const Uuid& user_id) {
    return on_open_room(session_id, [&](NativeRoomState& s) {
        Json authorities = Json::array();
        // The authority list is parsed again on each connect. Entries that are not valid are
        // dropped without a word, so the array may go out empty.
        for (const auto& key : parse_authorities(room_services().authorities))
            authorities.push_back(byte_array(key));
        return s.room->send(Json{{"op", "room_connect"},
                                 {"url", ws_url},
                                 {"ticket", ticket},
                                 {"vouch", vouch ? Json(*vouch) : Json(nullptr)},
                                 {"authorities", std::move(authorities)},
                                 {"room_id", uuid_bytes(room_id)},
                                 {"user_id", uuid_bytes(user_id)}});
    });
}

Result<Json> renew_native_room_ticket(const std::optional<Uuid>& session_id, const std::string& ticket,
                                      const std::optional<std::string>& vouch) {
    return on_open_room(session_id, [&](NativeRoomState& s) {
        return s.room->send(
            Json{{"op", "room_renew"}, {"ticket", ticket}, {"vouch", vouch ? Json(*vouch) : Json(nullptr)}});
    });
}

// With no session id, whatever room is open is closed. With a session id that does not match, or
// with no open room or a poisoned lock, nothing happens.
void close_native_room(const std::optional<Uuid>& session_id) {
    auto state = native_room_state().lock();
    if (!state) return;
    NativeRoomState& s = **state;
    if (!s.room || (session_id && *session_id != s.session_id)) return;
    auto closing = std::move(s.room);
    closing.reset();  // while the lock is held: nothing else runs until the endpoint has ended
}

// A poisoned lock reads as "not current", so the renewal and the watchdog end.
bool is_room_current(const Uuid& session_id, std::uint64_t generation) {
    auto state = native_room_state().lock();
    if (!state) return false;
    const NativeRoomState& s = **state;
    return s.room && s.session_id == session_id && s.generation == generation;
}

}  // namespace zarvel::media_room
