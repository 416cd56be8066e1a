// Voice in the room: the voice kinds as endpoint commands, and the mute rule that push-to-talk and
// the user's mute decide together.
#include "desktop/src/media_room/endpoint_ids.hpp"
#include "desktop/src/media_room/translation.hpp"

namespace zarvel::media_room {

namespace {

// Device names longer than this many bytes fail the join before any flag changes.
constexpr std::size_t max_audio_device_name_bytes = 256;

// An absent name becomes JSON null, leaving the choice of device to the endpoint.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Every voice setting except join and leave is wrapped as the inner command of one voice_control.
Result<Json> voice_control(ControlContext& room, Json inner) {
    return room.send(Json{{"op", "voice_control"}, {"command", std::move(inner)}});
}

// Precondition: room.voice points at the open room's flags; join resets the key to up and takes
// the requested push-to-talk mode.
Result<Json> voice_join(const control::VoiceJoin& m, ControlContext& room) {
    auto too_long = [](const std::optional<std::string>& name) {
        return name && name->size() > max_audio_device_name_bytes;
    };
    if (too_long(m.input) || too_long(m.output)) return fail("Audio device name");
    room.voice->ptt_mode = m.push_to_talk;
    room.voice->ptt_pressed = false;
    Json options{{"source", "microphone"},
                 {"playback", true},
                 {"input", text_or_null(m.input)},
                 {"output", text_or_null(m.output)},
                 {"echo_cancellation", m.echo_cancellation},
                 {"noise_suppression", m.noise_suppression}};
    auto joined = room.send(Json{{"op", "voice_join"}, {"options", std::move(options)}});
    if (!joined) return joined;
    // Push-to-talk starts with the key up, and a mute kept from before the last voice_leave stays.
    if (m.push_to_talk || room.voice->muted) (void)apply_voice_mute(room);
    return joined;
}

}  // namespace

// Exactly eight message kinds count as voice; control_to_room_command checks this before its
// visit.
bool is_voice_kind(const Control& message) {
    using namespace control;
    return std::holds_alternative<VoiceJoin>(message) || std::holds_alternative<VoiceLeave>(message) ||
           std::holds_alternative<VoiceMute>(message) || std::holds_alternative<VoiceDeafen>(message) ||
           std::holds_alternative<VoiceVolumes>(message) || std::holds_alternative<VoiceDevices>(message) ||
           std::holds_alternative<VoiceSelectDevices>(message) ||
           std::holds_alternative<VoicePushToTalk>(message);
}

// Example: not muted, push-to-talk on, key up gives true; pressing the key gives false; a user
// mute wins regardless of the key.
bool mute_rule(const VoiceFlags& flags) {
    return flags.muted || (flags.ptt_mode && !flags.ptt_pressed);
}

// Sends the rule's result, never the raw flag, so mute and push-to-talk always agree with each
// other.
Result<Json> apply_voice_mute(ControlContext& room) {
    return voice_control(room, Json{{"op", "voice_mute"}, {"on", mute_rule(*room.voice)}});
}

Result<Json> voice_to_room_command(const Control& message, ControlContext& room) {
    using namespace control;
    if (const auto* m = std::get_if<VoiceJoin>(&message)) return voice_join(*m, room);
    if (std::holds_alternative<VoiceLeave>(message)) return room.send(Json{{"op", "voice_leave"}});
    // The user's mute is stored first, so a later join or push-to-talk change keeps it.
    if (const auto* m = std::get_if<VoiceMute>(&message)) {
        room.voice->muted = m->on;
        return apply_voice_mute(room);
    }
    if (const auto* m = std::get_if<VoiceDeafen>(&message))
        return voice_control(room, Json{{"op", "voice_deafen"}, {"on", m->on}});
    if (const auto* m = std::get_if<VoiceVolumes>(&message)) {
        auto members = convert_member_volumes(m->members);
        if (!members) return fail(members.error());
        Json list = Json::array();
        // Each member goes out as a two-element array of id bytes and volume, after
        // convert_member_volumes accepted the whole list.
        for (const auto& [id, volume] : *members) list.push_back(Json::array({uuid_bytes(id), volume}));
        return voice_control(room, Json{{"op", "voice_volumes"},
                                        {"output", m->output ? Json(*m->output) : Json(nullptr)},
                                        {"members", std::move(list)}});
    }
    if (std::holds_alternative<VoiceDevices>(message))
        return voice_control(room, Json{{"op", "voice_devices"}});
    if (const auto* m = std::get_if<VoiceSelectDevices>(&message))
        return voice_control(room, Json{{"op", "voice_select_devices"},
                                        {"input", text_or_null(m->input)},
                                        {"output", text_or_null(m->output)}});
    // Changing the mode leaves the pressed flag as it was, and the mute is recomputed right away.
    if (const auto* m = std::get_if<VoicePushToTalk>(&message)) {
        room.voice->ptt_mode = m->enabled;
        return apply_voice_mute(room);
    }
    // Reached only for a message that is not one of the voice kinds.
    return fail("Native room command");
}

}  // namespace zarvel::media_room
