#pragma once
// Room control messages turned into endpoint commands, with the room's limits. Pure: the endpoint is
// reached through the context's sender, so the rules run without a process.
#include <cstdint>
#include <functional>

#include "common/json.hpp"

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "desktop/src/media_room/control.hpp"
#include "desktop/src/media_room/source_grants.hpp"

namespace zarvel::media_room {

using Json = json::Json;

// The voice flags of the open room; all false when a room starts.
struct VoiceFlags {
    bool muted = false;
    bool ptt_mode = false;
    bool ptt_pressed = false;
    friend bool operator==(const VoiceFlags&, const VoiceFlags&) = default;
};

// Sends one endpoint command and gives the reply's value (null when it carries none) or an error.
using CommandSender = std::function<Result<Json>(const Json&)>;

// What one message needs of the open room (its state lock is held while the message runs).
struct ControlContext {
    CommandSender send;
    Uuid own_device;
    VoiceFlags* voice = nullptr;
    SourceGrants* sources = nullptr;
    std::uint32_t own_process_id = 0;  // excluded from shared system audio
};

// Every kind but `leave` and `camera_devices`, which need no room. The voice kinds go through
// voice_to_room_command. Gives the last endpoint reply the message answers with.
Result<Json> control_to_room_command(const Control& message, ControlContext& room);

// The voice kinds (voice_join ... voice_push_to_talk).
bool is_voice_kind(const Control& message);
Result<Json> voice_to_room_command(const Control& message, ControlContext& room);

// Muted when the user muted, or push-to-talk is on and its key is up.
bool mute_rule(const VoiceFlags& flags);
// Sends the mute rule's result to the endpoint.
Result<Json> apply_voice_mute(ControlContext& room);

// Frames a twelve-hour publication may send at the rate.
constexpr std::uint64_t frame_budget(std::uint64_t fps) {
    return fps * 43'200;
}

}  // namespace zarvel::media_room
