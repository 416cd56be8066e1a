/*
 * Turns each room control message into one or more endpoint commands, checking the room's limits
 * first and sending through the context's sender. control_to_room_command diverts the voice kinds
 * to voice_to_room_command and visits every other kind, handing the more involved ones (watch,
 * publish, camera_on, watch_cameras, camera_frames) to local helpers. watch and watch_cameras
 * first ask the endpoint for its status and copy the matching entries from that reply into their
 * command. Any validation failure returns before anything is sent, and the caller always gets the
 * last endpoint reply or the first error.
 */
#include "desktop/src/media_room/translation.hpp"

#include <algorithm>
#include <optional>

#include "common/json.hpp"
#include "desktop/src/media_room/endpoint_ids.hpp"

namespace zarvel::media_room {

namespace {

// Limits checked before anything is sent: tiles in one camera_watch, fetches in one camera_frames,
// bytes in a camera device name, and the ceiling that share_volume is clamped to.
constexpr std::size_t max_watched_cameras = 25;
constexpr std::size_t max_fetched_cameras = 26;
constexpr std::size_t max_camera_name_bytes = 256;
constexpr std::uint8_t max_share_volume = 200;

// Builds a command object whose only key is "op"; callers add the remaining keys.
Json op(const char* name) {
    return Json{{"op", name}};
}

// Accepts exactly 64 hex digits in either case, so a 63-character code or one containing 'g' is
// rejected before room_verify is sent.
bool is_fingerprint(const std::string& text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The reply's room.<key> (a missing key counts as null).
const Json* room_member(const Json& status, std::string_view key) {
    // Null when the status reply has no "room" object, so callers treat that the same as a missing
    // list.
    const Json* room = json::member(status, "room");
    if (!room) return nullptr;
    return json::member(*room, key);
}

// Share sizes are limited to these four heights, each mapped to its 16:9 width (1080 gives 1920);
// any other height yields nullopt and publish rejects it.
std::optional<std::uint16_t> share_width(std::uint16_t height) {
    switch (height) {
        case 720:
            return 1280;
        case 1080:
            return 1920;
        case 1440:
            return 2560;
        case 2160:
            return 3840;
        default:
            return std::nullopt;
    }
}

// Cameras allow only 360 and 720, mapped to 640 and 1280; every other height is refused.
std::optional<std::uint16_t> camera_width(std::uint16_t height) {
    switch (height) {
        case 360:
            return 640;
        case 720:
            return 1280;
        default:
            return std::nullopt;
    }
}

// Each call draws a fresh v4 id, so every publish or camera_on announces a new publication owned
// by this device, always with two layers.
Json share_descriptor(const ControlContext& room, const std::string& codec, std::uint16_t width,
                      std::uint16_t height, std::uint8_t fps) {
    return Json{{"id", uuid_bytes(new_uuid_v4())},
                {"owner", uuid_bytes(room.own_device)},
                {"codec", codec},
                {"width", width},
                {"height", height},
                {"fps", fps},
                {"layers", 2}};
}

// Resolves the requested share against the endpoint's current publications so the subscribe
// carries the full entry, not just its id.
Result<Json> watch(const control::Watch& m, ControlContext& room) {
    auto status = room.send(op("status"));
    if (!status) return status;
    Json shares = Json::array();
    // Without a share id the subscribe goes out with an empty share list, but the status round
    // trip still happens first.
    if (m.share_id) {
        auto id = parse_uuid_any(*m.share_id);
        if (!id) return fail("Share identifier");
        const Json* publications = room_member(*status, "publications");
        if (!publications || !publications->is_array()) return fail("No room shares");
        const Json wanted = uuid_bytes(*id);
        // Ids are compared as their byte encoding, so a share id given in any form parse_uuid_any
        // accepts matches the same publication.
        auto found = std::find_if(publications->begin(), publications->end(), [&](const Json& p) {
            const Json* pid = json::member(p, "id");
            return pid && *pid == wanted;
        });
        if (found == publications->end()) return fail("Share stopped");
        shares.push_back(*found);
    }
    Json subscribe = op("subscribe");
    subscribe["shares"] = std::move(shares);
    // One audio flag drives all three audio keys of the subscribe.
    subscribe["audio"] = m.audio;
    subscribe["playback"] = m.audio;
    subscribe["audible"] = m.audio;
    subscribe["page"] = m.page;
    return room.send(subscribe);
}

// Checks codec, size and rate before resolving the source; since resolving uses up a grant, a
// rejected size or rate leaves the grant unspent.
Result<Json> publish(const control::Publish& m, ControlContext& room) {
    if (m.codec != "h264" && m.codec != "hevc") return fail("Unsupported native video format");
    // Missing height and rate default to 720 and 15, giving a 1280x720 share at 15 fps.
    const std::uint16_t height = m.height.value_or(720);
    auto width = share_width(height);
    if (!width) return fail("Unsupported share size");
    const std::uint8_t fps = m.fps.value_or(15);
    if (fps != 15 && fps != 30 && fps != 60) return fail("Unsupported share frame rate");
    // A context without a grant table answers like an unknown source.
    if (!room.sources) return fail("Choose a source again");
    auto source = room.sources->resolve(m.source_id);
    if (!source) return fail(source.error());

    Json command = op("publish");
    command["share"] = share_descriptor(room, m.codec, *width, height, fps);
    // The budget scales with the rate: at 30 fps it is 30 * 43,200 = 1,296,000 frames.
    command["frames"] = frame_budget(fps);
    // The generated test pattern sends explicit nulls for the window and owner process so the
    // command always carries both keys.
    if (source->test_pattern) {
        command["source"] = "generated";
        command["capture_window"] = nullptr;
        command["capture_pid"] = nullptr;
    } else {
        command["source"] = "capture";
        command["capture_window"] = source->window;
        command["capture_pid"] = source->process_id;
    }
    auto published = room.send(command);
    // Without audio, or when the publish itself failed, its result is returned as is.
    if (!published || !m.audio) return published;

    Json audio = op("start_audio");
    // System audio is captured with this process excluded.
    audio["source"] = Json{{"kind", "system"}, {"exclude_pid", room.own_process_id}};
    auto started = room.send(audio);
    // If audio cannot start, a stop is sent (its own result ignored) and the audio error is
    // returned instead of the publish reply.
    if (!started) {
        (void)room.send(op("stop"));
        return started;
    }
    return published;
}

// Camera defaults are 720 and 30 fps; only 15 and 30 pass.
Result<Json> camera_on(const control::CameraOn& m, ControlContext& room) {
    const std::uint16_t height = m.height.value_or(720);
    auto width = camera_width(height);
    if (!width) return fail("Unsupported camera size");
    const std::uint8_t fps = m.fps.value_or(30);
    if (fps != 15 && fps != 30) return fail("Unsupported camera frame rate");
    // A device name, when given, must be 1 to 256 bytes; this check runs even for a generated
    // camera.
    if (m.device && (m.device->empty() || m.device->size() > max_camera_name_bytes))
        return fail("Camera name");

    Json camera = share_descriptor(room, "h264", *width, height, fps);
    camera["kind"] = "camera";
    Json command = op("camera_publish");
    command["camera"] = std::move(camera);
    command["frames"] = frame_budget(fps);
    command["source"] = m.generated ? "generated" : "capture";
    // A generated camera, or one without a named device, sends a null device.
    command["device"] = (m.generated || !m.device) ? Json(nullptr) : Json(*m.device);
    return room.send(command);
}

Result<Json> watch_cameras(const control::WatchCameras& m, ControlContext& room) {
    // The count is checked before the status request, so an oversized list costs no round trip.
    if (m.cameras.size() > max_watched_cameras) return fail("Too many cameras");
    auto status = room.send(op("status"));
    if (!status) return status;
    const Json* listed = room_member(*status, "cameras");
    // A missing or non-array camera list becomes empty, so any requested tile then fails with
    // "Camera stopped".
    const Json cameras = (listed && listed->is_array()) ? *listed : Json::array();
    Json tiles = Json::array();
    for (const CameraTile& tile : m.cameras) {
        auto id = parse_uuid_any(tile.id);
        if (!id) return fail("Camera identifier");
        // Only layers 0 and 1 exist; layer 1 becomes the small tile.
        if (tile.layer > 1) return fail("Camera layer");
        const Json wanted = uuid_bytes(*id);
        auto found = std::find_if(cameras.begin(), cameras.end(), [&](const Json& c) {
            const Json* cid = json::member(c, "id");
            return cid && *cid == wanted;
        });
        if (found == cameras.end()) return fail("Camera stopped");
        tiles.push_back(Json{{"camera", *found}, {"small", tile.layer == 1}});
    }
    Json command = op("camera_watch");
    command["cameras"] = std::move(tiles);
    return room.send(command);
}

// Unlike watch_cameras, fetches are not matched against the status; each id is only parsed and
// re-encoded with its since value.
Result<Json> camera_frames(const control::CameraFrames& m, ControlContext& room) {
    if (m.cameras.size() > max_fetched_cameras) return fail("Too many cameras");
    Json fetches = Json::array();
    for (const CameraFetch& fetch : m.cameras) {
        auto id = parse_uuid_any(fetch.id);
        if (!id) return fail("Camera identifier");
        fetches.push_back(Json{{"id", uuid_bytes(*id)}, {"since", fetch.since}});
    }
    Json command = op("camera_frames");
    command["cameras"] = std::move(fetches);
    return room.send(command);
}

}  // namespace

Result<Json> control_to_room_command(const Control& message, ControlContext& room) {
    // Voice kinds are diverted before the visit, so the voice cases never reach the fallback
    // branch below.
    if (is_voice_kind(message)) return voice_to_room_command(message, room);
    return std::visit(
        [&](const auto& m) -> Result<Json> {
            using T = std::decay_t<decltype(m)>;
            using namespace control;
            if constexpr (std::is_same_v<T, Status>) {
                return room.send(op("status"));
            } else if constexpr (std::is_same_v<T, Verify>) {
                if (!is_fingerprint(m.fingerprint)) return fail("Invalid room verification code");
                Json c = op("room_verify");
                c["fingerprint"] = m.fingerprint;
                return room.send(c);
            } else if constexpr (std::is_same_v<T, Watch>) {
                return watch(m, room);
            } else if constexpr (std::is_same_v<T, ShareVolume>) {
                Json c = op("share_volume");
                // Volumes above the ceiling are clamped rather than refused: 250 becomes 200.
                c["volume"] = std::min(m.volume, max_share_volume);
                return room.send(c);
            } else if constexpr (std::is_same_v<T, PageBehind> || std::is_same_v<T, Frames>) {
                auto id = parse_uuid_any(m.share_id);
                if (!id) return fail("Share identifier");
                // PageBehind and Frames share parsing and encoding; only Frames adds a since
                // value.
                Json c = op(std::is_same_v<T, Frames> ? "frames" : "page_behind");
                c["share"] = uuid_bytes(*id);
                if constexpr (std::is_same_v<T, Frames>) c["since"] = m.since;
                return room.send(c);
            } else if constexpr (std::is_same_v<T, RoomMessage>) {
                Json c = op("room_message");
                c["body"] = m.body;
                return room.send(c);
            } else if constexpr (std::is_same_v<T, RoomMessages>) {
                Json c = op("room_messages");
                c["since"] = m.since;
                return room.send(c);
            } else if constexpr (std::is_same_v<T, Publish>) {
                return publish(m, room);
            } else if constexpr (std::is_same_v<T, Stop>) {
                return room.send(op("stop"));
            } else if constexpr (std::is_same_v<T, Unpublish>) {
                return room.send(op("unpublish"));
            } else if constexpr (std::is_same_v<T, CameraOn>) {
                return camera_on(m, room);
            } else if constexpr (std::is_same_v<T, CameraOff>) {
                return room.send(op("camera_unpublish"));
            } else if constexpr (std::is_same_v<T, WatchCameras>) {
                return watch_cameras(m, room);
            } else if constexpr (std::is_same_v<T, CameraFrames>) {
                return camera_frames(m, room);
            } else if constexpr (std::is_same_v<T, CameraBehind>) {
                auto id = parse_uuid_any(m.id);
                if (!id) return fail("Camera identifier");
                Json c = op("camera_behind");
                c["id"] = uuid_bytes(*id);
                return room.send(c);
            } else {
                // leave and camera_devices are answered without the room.
                return fail("Native room command");
            }
        },
        message);
}

}  // namespace zarvel::media_room
