#pragma once
// The room a join asks for and the backend's signed admission to it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"

#include "common/result.hpp"
#include "common/uuid.hpp"

namespace zarvel::media_room {

using Json = json::Json;

struct CommunityChannel {
    Uuid community;
    Uuid channel;
};
struct GroupRoom {
    Uuid room;
};
struct MatchRoom {
    Uuid room;
};
struct PartyRoom {
    Uuid room;
};
using VoiceRoom = std::variant<CommunityChannel, GroupRoom, MatchRoom, PartyRoom>;

// kind "channel" (also when absent) uses the community and channel ids; "group", "match" and
// "party" the room id.
Result<VoiceRoom> parse_voice_room(const std::optional<std::string>& kind,
                                   const std::optional<std::string>& community_id,
                                   const std::optional<std::string>& channel_id,
                                   const std::optional<std::string>& room_id);

// "/v1/zarvel/.../media/admission" with the ids in lower-case hyphenated form.
std::string media_admission_path(const VoiceRoom& room);
// The room id the endpoint is told to connect to (the channel of a community channel).
Uuid voice_room_id(const VoiceRoom& room);

struct MediaAdmission {
    std::string ticket;
    std::string ws_url;
    std::optional<std::string> vouch;
};

// {"device": pin.identity, "signing_key": pin.public_key}, null for what the pin lacks.
Json admission_body(const Json& pin);
// The reply's ticket (1 to 1024 bytes), ws_url (at most 2048 bytes) and optional vouch (1 to 1024).
Result<MediaAdmission> read_media_admission(const Json& reply);

// The signed admission POST (blocking: up to the admission time limit). Checks that the session is
// still the one the room was started for, before and after the request.
Result<MediaAdmission> request_media_admission(const VoiceRoom& room, const Json& pin, const Uuid& user_id,
                                               std::uint64_t generation);

}  // namespace zarvel::media_room
