#pragma once
// The room control message: what the front end asks of the room it has joined. The reader checks only
// JSON types, integer widths, presence of fields and unknown keys; value limits belong to the
// translation into endpoint commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "common/uuid.hpp"

namespace zarvel::media_room {

using Json = json::Json;

// One watched camera.
struct CameraTile {
    std::string id;
    std::uint8_t layer = 0;
    friend bool operator==(const CameraTile&, const CameraTile&) = default;
};

// One camera's fetch position.
struct CameraFetch {
    std::string id;
    std::uint64_t since = 0;
    friend bool operator==(const CameraFetch&, const CameraFetch&) = default;
};

// A member's playback volume as the message carries it (the identifier still unchecked text).
using MemberPair = std::pair<std::string, std::uint16_t>;

namespace control {

struct Status {};
struct Verify {
    std::string fingerprint;
};
struct Watch {
    std::optional<std::string> share_id;
    bool audio = false;
    bool page = false;
};
struct ShareVolume {
    std::uint8_t volume = 0;
};
struct PageBehind {
    std::string share_id;
};
struct Frames {
    std::string share_id;
    std::uint64_t since = 0;
};
struct RoomMessage {
    Json body;
};
struct RoomMessages {
    std::uint64_t since = 0;
};
struct Publish {
    std::string source_id;
    std::string codec;
    bool audio = false;
    std::optional<std::uint16_t> height;
    std::optional<std::uint8_t> fps;
};
struct Stop {};
struct Unpublish {};
struct Leave {};
struct VoiceJoin {
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool echo_cancellation = true;
    bool noise_suppression = true;
    bool push_to_talk = false;
};
struct VoiceLeave {};
struct VoiceMute {
    bool on = false;
};
struct VoiceDeafen {
    bool on = false;
};
struct VoiceVolumes {
    std::optional<std::uint16_t> output;
    std::vector<MemberPair> members;
};
struct VoiceDevices {};
struct VoiceSelectDevices {
    std::optional<std::string> input;
    std::optional<std::string> output;
};
struct VoicePushToTalk {
    bool enabled = false;
};
struct CameraDevices {};
struct CameraOn {
    std::optional<std::string> device;
    std::optional<std::uint16_t> height;
    std::optional<std::uint8_t> fps;
    bool generated = false;
};
struct CameraOff {};
struct WatchCameras {
    std::vector<CameraTile> cameras;
};
struct CameraFrames {
    std::vector<CameraFetch> cameras;
};
struct CameraBehind {
    std::string id;
};

}  // namespace control

// The 26 kinds, in their fixed order (the index is the kind's number).
using Control =
    std::variant<control::Status, control::Verify, control::Watch, control::ShareVolume, control::PageBehind,
                 control::Frames, control::RoomMessage, control::RoomMessages, control::Publish,
                 control::Stop, control::Unpublish, control::Leave, control::VoiceJoin, control::VoiceLeave,
                 control::VoiceMute, control::VoiceDeafen, control::VoiceVolumes, control::VoiceDevices,
                 control::VoiceSelectDevices, control::VoicePushToTalk, control::CameraDevices,
                 control::CameraOn, control::CameraOff, control::WatchCameras, control::CameraFrames,
                 control::CameraBehind>;

// The kind name of a message ("status", "voice_join", ...).
std::string_view control_kind(const Control& message);

// Reads the `command` argument: an object tagged by `kind`, or the positional array form
// [kind, field, field, ...]. The error describes the first fault found.
Result<Control> parse_control(const Json& value);

// The member identifiers read as UUIDs, in message order, duplicates kept; "Member identifier" at the
// first one that is not a UUID.
Result<std::vector<std::pair<Uuid, std::uint16_t>>> convert_member_volumes(
    const std::vector<MemberPair>& members);

}  // namespace zarvel::media_room
