// Joining a media room: start the endpoint, the signed admission, connect, commit.
#include <future>

#include "desktop/src/media_room/admission.hpp"
#include "desktop/src/media_room/blocking_task.hpp"
#include "desktop/src/media_room/renewal_watchdog.hpp"
#include "desktop/src/media_room/endpoint_ids.hpp"
#include "desktop/src/media_room/media_room.hpp"
#include "desktop/src/media_room/room_state.hpp"
#include "desktop/src/media_room/services.hpp"

namespace zarvel::media_room {

namespace {

constexpr const char* account_window_error = "Zarvel account commands are only available in the main window";

// The watchdog's handle, taken while the room is still this join's.
Result<std::unique_ptr<RoomKill>> commit_room(const Uuid& session_id) {
    auto state = native_room_state().lock();
    if (!state) return fail("Native room state");
    NativeRoomState& s = **state;
    if (!s.room || s.session_id != session_id) return fail("Native room changed");
    return s.room->cancel_handle();
}

// Closes this join's room (and only this join's), then answers the failure.
asio::awaitable<Result<Json>> close_after_failure(Uuid session_id, std::string error) {
    auto closed = co_await on_blocking_pool([session_id] {
        close_native_room(session_id);
        return true;
    });
    if (!closed) co_return fail("Native room cleanup task");
    co_return fail(std::move(error));
}

}  // namespace

asio::awaitable<Result<Json>> media_room_join(std::string window, JoinRequest request) {
    if (window != "main") co_return fail(account_window_error);
    auto room = parse_voice_room(request.kind, request.community_id, request.channel_id, request.room_id);
    if (!room) co_return fail(room.error());

    const RoomServices& services = room_services();
    const std::uint64_t generation = services.session_generation();
    auto loaded = services.load_session();
    if (!loaded) co_return fail(loaded.error());
    if (!*loaded) co_return fail("Sign in to Zarvel first");
    auto user_id = parse_uuid_any((**loaded).user_id);
    if (!user_id) co_return fail("Zarvel account identifier");

    const Uuid session_id = new_uuid_v4();
    const Uuid own_device = new_uuid_v4();

    // A failed start leaves no room behind: the endpoint it started is already gone.
    auto pin =
        co_await on_blocking_pool([&] { return init_native_room(own_device, session_id, generation); });
    if (!pin) co_return fail("Native room startup task");
    if (!*pin) co_return fail(pin->error());

    auto admission = co_await on_blocking_pool(
        [&] { return request_media_admission(*room, **pin, *user_id, generation); });
    Result<Json> connected = fail("Native media admission request failed");
    if (admission && *admission) {
        const MediaAdmission& granted = **admission;
        auto reply = co_await on_blocking_pool([&] {
            return connect_native_room(session_id, granted.ws_url, granted.ticket, granted.vouch,
                                       voice_room_id(*room), *user_id);
        });
        connected = reply ? std::move(*reply) : fail("Native room connection task");
    } else if (admission) {
        connected = fail(admission->error());
    }

    // From here the room was registered for this join: nothing may leave it behind on a failure.
    if (!connected) co_return co_await close_after_failure(session_id, connected.error());

    auto kill = co_await on_blocking_pool([&] { return commit_room(session_id); });
    if (!kill) co_return fail("Native room state");
    if (!*kill) {
        // Without the watchdog's handle the room would run unwatched: close it (only if it is still ours).
        if (kill->error() != "Native room changed" && kill->error() != "Native room state")
            co_return co_await close_after_failure(session_id, kill->error());
        co_return fail(kill->error());
    }

    start_room_watchdog(session_id, generation, std::move(**kill));
    start_room_renewal(RenewalPlan{(**admission).ws_url, **pin, session_id, generation, *user_id, *room});
    co_return connected;
}

}  // namespace zarvel::media_room
