/*
 * Prepares and performs media admission for a voice room. parse_voice_room turns the front end's
 * kind and identifiers into a VoiceRoom, media_admission_path and voice_room_id map each
 * alternative to its server path and room id, and request_media_admission posts the request built
 * from the pin with the session token and a proof. The session generation is compared before and
 * after the post, so a change of session during the request fails it.
 */
#include "desktop/src/media_room/admission.hpp"

#include "common/json.hpp"
#include "desktop/src/media_room/endpoint_ids.hpp"
#include "desktop/src/media_room/services.hpp"

namespace zarvel::media_room {

namespace {

// Byte limits on the reply fields read by read_media_admission.
constexpr std::size_t max_ticket_bytes = 1024;
constexpr std::size_t max_ws_url_bytes = 2048;
constexpr std::size_t max_vouch_bytes = 1024;

std::optional<Uuid> given_uuid(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // A missing text and a text that parse_uuid_any rejects both give no identifier.
    return parse_uuid_any(*text);
}

// The path of an absolute URL, without its query or fragment.
std::string url_path(std::string_view url) {
    std::size_t start = 0;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) start = url.find('/', scheme + 3);
    if (start == std::string_view::npos) return "/";
    const std::size_t end = url.find_first_of("?#", start);
    return std::string(
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

Result<VoiceRoom> parse_voice_room(const std::optional<std::string>& kind,
                                   const std::optional<std::string>& community_id,
                                   const std::optional<std::string>& channel_id,
                                   const std::optional<std::string>& room_id) {
    // A missing kind means a community channel. The identifiers a kind does not use are ignored,
    // and an unknown kind fails.
    const std::string k = kind.value_or("channel");
    if (k == "channel") {
        auto community = given_uuid(community_id);
        if (!community) return fail("Community identifier");
        auto channel = given_uuid(channel_id);
        if (!channel) return fail("Channel identifier");
        return CommunityChannel{*community, *channel};
    }
    if (k == "group" || k == "match" || k == "party") {
        auto room = given_uuid(room_id);
        if (k == "group") {
            if (!room) return fail("Group identifier");
            return GroupRoom{*room};
        }
        if (k == "match") {
            if (!room) return fail("Match identifier");
            return MatchRoom{*room};
        }
        if (!room) return fail("Party identifier");
        return PartyRoom{*room};
    }
    return fail("Unknown kind of voice room");
}

std::string media_admission_path(const VoiceRoom& room) {
    // std::visit requires an overload for every VoiceRoom alternative, so adding an alternative
    // needs a path here.
    struct Path {
        std::string operator()(const CommunityChannel& r) const {
            return "/v1/zarvel/communities/" + r.community.to_string() + "/channels/" +
                   r.channel.to_string() + "/media/admission";
        }
        std::string operator()(const GroupRoom& r) const {
            return "/v1/zarvel/conversations/" + r.room.to_string() + "/media/admission";
        }
        std::string operator()(const MatchRoom& r) const {
            return "/v1/zarvel/matches/" + r.room.to_string() + "/media/admission";
        }
        std::string operator()(const PartyRoom& r) const {
            return "/v1/zarvel/parties/" + r.room.to_string() + "/media/admission";
        }
    };
    return std::visit(Path{}, room);
}

Uuid voice_room_id(const VoiceRoom& room) {
    return std::visit(
        [](const auto& r) -> Uuid {
            // A community channel is identified by its channel; the other kinds by their room id.
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, CommunityChannel>)
                return r.channel;
            else
                return r.room;
        },
        room);
}

// A missing identity or public_key becomes null in the body instead of failing.
Json admission_body(const Json& pin) {
    const Json* identity = json::member(pin, "identity");
    const Json* public_key = json::member(pin, "public_key");
    return Json{{"device", identity ? *identity : Json(nullptr)},
                {"signing_key", public_key ? *public_key : Json(nullptr)}};
}

// The ticket is required, non-empty and at most 1024 bytes. ws_url is required and at most 2048
// bytes but may be empty. vouch is optional and is dropped without error when it is not a string,
// empty, or too long.
Result<MediaAdmission> read_media_admission(const Json& reply) {
    const Json* ticket = json::member(reply, "ticket");
    if (!ticket || !ticket->is_string()) return fail("Invalid media admission");
    const auto& ticket_text = ticket->get_ref<const std::string&>();
    if (ticket_text.empty() || ticket_text.size() > max_ticket_bytes) return fail("Invalid media admission");
    const Json* ws_url = json::member(reply, "ws_url");
    if (!ws_url || !ws_url->is_string() || ws_url->get_ref<const std::string&>().size() > max_ws_url_bytes)
        return fail("Missing media service");
    MediaAdmission admission{ticket_text, ws_url->get<std::string>(), std::nullopt};
    if (const Json* vouch = json::member(reply, "vouch"); vouch && vouch->is_string()) {
        const auto& text = vouch->get_ref<const std::string&>();
        if (!text.empty() && text.size() <= max_vouch_bytes) admission.vouch = text;
    }
    return admission;
}

Result<MediaAdmission> request_media_admission(const VoiceRoom& room, const Json& pin, const Uuid& user_id,
                                               std::uint64_t generation) {
    const RoomServices& services = room_services();
    // A session counts as the same account only while the generation still matches the caller's
    // and the stored user id parses to the expected user.
    auto same_account = [&](const RoomSession& session) {
        if (services.session_generation() != generation) return false;
        auto stored = parse_uuid_any(session.user_id);
        return stored && *stored == user_id;
    };

    auto loaded = services.load_session();
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return fail("Sign in to Zarvel first");
    const RoomSession& session = **loaded;
    if (!same_account(session)) return fail("Zarvel session changed");
    if (!session.session_token || session.session_token->empty()) return fail("Sign in to Zarvel first");

    // The query is appended to the path, and url_path strips it again, so the proof covers only
    // the path.
    auto url = services.core_url(media_admission_path(room) + "?features=share-large");
    if (!url) return fail(url.error());
    AdmissionPost post{*url, *session.session_token, services.proof("POST", url_path(*url)),
                       json::dump(admission_body(pin)), services.timings.admission_timeout};
    auto reply = services.post_admission(post);
    if (!reply) return fail(reply.error());
    // Checked again after the post, so a reply that arrives after the session changed is
    // discarded.
    if (services.session_generation() != generation) return fail("Zarvel session changed");
    return read_media_admission(*reply);
}

}  // namespace zarvel::media_room
