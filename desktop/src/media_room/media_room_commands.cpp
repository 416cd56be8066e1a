// The media room's command rows: join, control and the three media status reports.
#include "common/asio.hpp"
#include "common/runtime_asio.hpp"
#include "desktop/src/api/account_queue.hpp"
#include "desktop/src/media_room/media_status.hpp"
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/media_room/blocking_task.hpp"
#include "desktop/src/media_room/media_room.hpp"

namespace zarvel::media_room {

// The `command` argument of zarvel_media_room_control, read by the room's own reader (object or
// positional array form).
struct ControlMessage {
    Control value;
};

Result<ControlMessage> read_record(const Json& value, std::type_identity<ControlMessage>) {
    auto parsed = parse_control(value);
    if (!parsed) return fail(parsed.error());
    return ControlMessage{std::move(*parsed)};
}

namespace {

// Runs a room task on the runtime and answers the call when it ends; the blocking-pool thread that
// took the call is free at once.
void answer_when_done(commands::Reply<Json> reply, asio::awaitable<Result<Json>> task) {
    asio::co_spawn(runtime::io(), std::move(task), [reply](std::exception_ptr error, Result<Json> result) {
        if (error) {
            reply.fail("Native room task");
            return;
        }
// g++ 12 at -O2 takes the JSON value moved out of the checked std::expected for one that may be unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        reply(std::move(result));
#pragma GCC diagnostic pop
    });
}

}  // namespace

}  // namespace zarvel::media_room

namespace zarvel::commands {

void bind_media_room_commands(Binder& b) {
    using media_room::answer_when_done;
    b.bind<"zarvel_media_room_join">([](Reply<Json> reply, Window window, std::optional<std::string> kind,
                                        std::optional<std::string> community_id,
                                        std::optional<std::string> channel_id,
                                        std::optional<std::string> room_id) {
        answer_when_done(std::move(reply), media_room::media_room_join(
                                               window.label, {std::move(kind), std::move(community_id),
                                                              std::move(channel_id), std::move(room_id)}));
    });
    b.bind<"zarvel_media_room_control">([](Reply<Json> reply, Window window, std::string session_id,
                                           media_room::ControlMessage command) {
        answer_when_done(std::move(reply), media_room::media_room_control(window.label, std::move(session_id),
                                                                          std::move(command.value)));
    });
    b.bind<"zarvel_media_core_status">([] { return media_room::media_core_status(); });
    b.bind<"zarvel_media_runtime_profile">([] { return media_room::media_runtime_profile(); });
    // Reads the stored session, so it waits in the account queue with the other session rows.
    b.bind<"zarvel_call_runtime_status">([](Reply<Json> reply, const Call&) {
        api::run_in_account_queue([reply] { reply.ok(media_room::call_runtime_status()); });
    });
}

}  // namespace zarvel::commands
