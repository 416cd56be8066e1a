// Steering the joined room: control messages and the push-to-talk key.
#include <future>

#include "common/text.hpp"
#include "desktop/src/media_room/blocking_task.hpp"
#include "desktop/src/media_room/endpoint_ids.hpp"
#include "desktop/src/media_room/media_room.hpp"
#include "desktop/src/media_room/room_state.hpp"
#include "desktop/src/media_room/services.hpp"
#include "platform/camera.hpp"

namespace zarvel::media_room {

namespace {

// Only the first 32 usable names are kept. Later cameras are dropped even when their names are
// valid, and skipped names do not count toward this cap.
constexpr std::size_t max_cameras_listed = 32;
// This limit is measured in bytes after trimming. A longer name is skipped, not cut short.
constexpr std::size_t max_camera_name_bytes = 256;

// The send lambda holds s by reference, and sources points at the caller's grants. The context is
// only usable while the caller keeps the room state lock, s.room set and grants alive.
ControlContext context_of(NativeRoomState& s, SourceGrants* grants) {
    ControlContext context;
    context.send = [&s](const Json& command) { return s.room->send(command); };
    context.own_device = s.own_device;
    context.voice = &s.voice;
    context.sources = grants;
    context.own_process_id = room_services().own_process_id;
    return context;
}

// A failure to enumerate devices fails the whole control, with "Camera list: " put before the
// platform's text.
Result<Json> camera_devices() {
    auto names = platform::camera::list_video_capture_names();
    if (!names) return fail("Camera list: " + names.error());
    Json cameras = Json::array();
    for (auto& name : usable_camera_names(*names)) cameras.push_back(std::move(name));
    return Json{{"cameras", std::move(cameras)}};
}

}  // namespace

// Names with invalid UTF-8 are skipped before trimming, and so are names that are empty once
// trimmed. For example, "  Cam A ", "   " and a 300-byte name give just "Cam A".
std::vector<std::string> usable_camera_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& raw : names) {
        if (out.size() == max_cameras_listed) break;
        if (!is_valid_utf8(raw)) continue;
        const std::string_view name = trim_unicode(raw);
        if (name.empty() || name.size() > max_camera_name_bytes) continue;
        out.emplace_back(name);
    }
    return out;
}

// Listing cameras needs no open room. Leave answers disconnected even when no room was open or the
// session id did not match, because close_native_room then does nothing. Every other control goes
// through on_open_room's checks and gets the room identity added to its reply.
Result<Json> apply_room_control(const Uuid& session_id, const Control& message) {
    if (std::holds_alternative<control::CameraDevices>(message)) return camera_devices();
    if (std::holds_alternative<control::Leave>(message)) {
        close_native_room(session_id);
        return Json{{"room", nullptr}, {"connected", false}};
    }
    return on_open_room(session_id, [&](NativeRoomState& s) {
        auto grants = source_grants();
        ControlContext context = context_of(s, grants.get());
        return control_to_room_command(message, context);
    });
}

// The window is checked before the session id is parsed. Only a failure of the blocking-pool task
// itself becomes "Native room task"; an error from apply_room_control is passed on with its own
// text.
asio::awaitable<Result<Json>> media_room_control(std::string window, std::string session_id,
                                                 Control message) {
    if (window != "main") co_return fail("Zarvel account commands are only available in the main window");
    auto id = parse_uuid_any(session_id);
    if (!id) co_return fail("Native room session identifier");
    auto answer = co_await on_blocking_pool([&] { return apply_room_control(*id, message); });
    if (!answer) co_return fail("Native room task");
    co_return std::move(*answer);
}

// A poisoned lock, no open room, a room not in push-to-talk mode, or a press state equal to the
// current one all return without sending anything. Repeated key events therefore cost nothing. The
// lock stays held through apply_voice_mute, so the flag change and the mute command happen as one
// step.
void set_push_to_talk_pressed(bool pressed) {
    auto state = native_room_state().lock();
    if (!state) return;
    NativeRoomState& s = **state;
    if (!s.room || !s.voice.ptt_mode || s.voice.ptt_pressed == pressed) return;
    s.voice.ptt_pressed = pressed;
    auto grants = source_grants();
    ControlContext context = context_of(s, grants.get());
    (void)apply_voice_mute(context);  // a failed mute leaves the flags as set
}

// Blocks the calling thread on the future until the completion handler fills the promise. done can
// live on this stack frame because get() does not return before set_value has run. An exception in
// the task becomes "Native room task".
Result<Json> run_task(asio::awaitable<Result<Json>> task) {
    std::promise<Result<Json>> done;
    auto result = done.get_future();
    asio::co_spawn(runtime::io(), std::move(task), [&done](std::exception_ptr error, Result<Json> value) {
        if (error)
            done.set_value(fail("Native room task"));
        else
            done.set_value(std::move(value));
    });
    return result.get();
}

}  // namespace zarvel::media_room
