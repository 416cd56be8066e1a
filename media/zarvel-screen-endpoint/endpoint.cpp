/*
 * Turns each command object from the desktop into a reply value or a rejection reason, and keeps
 * this device's room state between commands. handle checks the op against a fixed list and
 * dispatches; only init, status and room_connect run without a room link, and room_connect needs a
 * prior init. Commands that change what this device publishes or its voice flags call announce,
 * which sends the whole current state through RoomLink::request. room_view and fingerprint read
 * the latest room snapshot held by the link and add local fields.
 */
#include "media/zarvel-screen-endpoint/endpoint.hpp"

#include <sodium.h>

#include <set>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace zarvel::endpoint {

namespace {

// Used for joining and for every service request. Because open waits this long for both the
// connection and the join, room_connect can take up to 16 s.
constexpr auto kServiceTimeout = std::chrono::seconds(8);

// True only for an array of exactly n entries that json::as_u8 all accept; a null pointer, a
// non-array or a wrong length fails. Used for the 16-entry identity and ids.
bool is_bytes(const Json* v, std::size_t n) {
    if (!v || !v->is_array() || v->size() != n) return false;
    for (const auto& b : *v)
        if (!json::as_u8(b)) return false;
    return true;
}

// A missing key yields a reference to one static null, so callers can type-check or copy the
// result without testing a pointer; the reference stays valid for the whole program.
const Json& member_or_null(const Json& c, std::string_view key) {
    static const Json null_value = nullptr;
    const Json* v = json::member(c, key);
    return v ? *v : null_value;
}

}  // namespace

Result<Json> Endpoint::handle(const Json& c) {
    const Json* op = json::member(c, "op");
    if (!op || !op->is_string()) return fail("Endpoint command without op");
    const std::string name = op->get<std::string>();
    static const std::set<std::string, std::less<>> known = {
        "init",           "status",           "room_connect", "room_renew",    "room_verify",
        "subscribe",      "share_volume",     "page_behind",  "frames",        "room_message",
        "room_messages",  "publish",          "start_audio",  "stop",          "unpublish",
        "camera_publish", "camera_unpublish", "camera_watch", "camera_frames", "camera_behind",
        "voice_join",     "voice_leave",      "voice_control"};
    // Unknown names are rejected before the connection check, so a misspelt op reports as unknown
    // even when no room is joined.
    if (!known.contains(name)) return fail("Unknown endpoint command " + name);
    if (name == "init") return init(c);
    if (name == "status") return status();
    if (name == "room_connect") return room_connect(c);
    // A link that exists but has dropped still passes here; the later request then fails with the
    // link's own closed message.
    if (!link_) return fail("Not connected to a room");
    if (name == "room_renew") return room_renew(c);
    if (name == "room_verify") return room_verify(c);
    if (name == "subscribe") return subscribe(c);
    if (name == "share_volume") {
        auto v = json::as_i64(member_or_null(c, "volume"));
        if (!v) return fail("Share volume");
        share_volume_ = *v;
        return Json{{"share_volume", share_volume_}};
    }
    if (name == "page_behind") return Json{{"share", member_or_null(c, "share")}, {"behind", true}};
    // No frames are held here: the reply echoes since back as next, so a caller polling with it
    // keeps the same cursor.
    if (name == "frames")
        return Json{{"share", member_or_null(c, "share")},
                    {"frames", Json::array()},
                    {"next", member_or_null(c, "since")}};
    if (name == "room_message") return room_message(c);
    if (name == "room_messages") return room_messages(c);
    if (name == "publish") return publish(c);
    if (name == "start_audio") {
        if (share_.is_null()) return fail("Nothing is published");
        share_audio_ = true;
        return Json{{"audio", true}, {"source", member_or_null(c, "source")}};
    }
    // Local state is cleared before announcing, and it stays cleared even when announce fails and
    // the error is returned.
    if (name == "stop") {
        share_audio_ = false;
        share_ = nullptr;
        if (auto s = announce(); !s) return std::unexpected(s.error());
        return Json{{"publishing", false}, {"room", room_view()}};
    }
    if (name == "unpublish") {
        share_ = nullptr;
        share_audio_ = false;
        if (auto s = announce(); !s) return std::unexpected(s.error());
        return Json{{"publishing", false}, {"room", room_view()}};
    }
    if (name == "camera_publish") return camera_publish(c);
    if (name == "camera_unpublish") {
        camera_ = nullptr;
        if (auto s = announce(); !s) return std::unexpected(s.error());
        return Json{{"camera", nullptr}, {"room", room_view()}};
    }
    if (name == "camera_watch") {
        const Json& cams = member_or_null(c, "cameras");
        if (!cams.is_array()) return fail("Camera list");
        watched_cameras_ = cams;
        return Json{{"watching", watched_cameras_}};
    }
    if (name == "camera_frames") {
        const Json& cams = member_or_null(c, "cameras");
        if (!cams.is_array()) return fail("Camera list");
        Json out = Json::array();
        for (const auto& cam : cams)
            out.push_back({{"id", member_or_null(cam, "id")},
                           {"frames", Json::array()},
                           {"next", member_or_null(cam, "since")}});
        return Json{{"cameras", out}};
    }
    if (name == "camera_behind") return Json{{"id", member_or_null(c, "id")}, {"behind", true}};
    if (name == "voice_join") {
        voice_joined_ = true;
        voice_options_ = member_or_null(c, "options");
        if (auto s = announce(); !s) return std::unexpected(s.error());
        return Json{{"voice", voice_view()}};
    }
    if (name == "voice_leave") {
        voice_joined_ = false;
        if (auto s = announce(); !s) return std::unexpected(s.error());
        return Json{{"voice", voice_view()}};
    }
    return voice_control(c);
}

Result<Json> Endpoint::init(const Json& c) {
    const Json* identity = json::member(c, "identity");
    if (!is_bytes(identity, 16)) return fail("Device identity");
    // A fresh signing key pair is made on each init and the secret half is wiped at once, so only
    // the public key is kept; a later init replaces both identity and key.
    std::vector<std::uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(pk.data(), sk.data());
    sodium_memzero(sk.data(), sk.size());
    identity_ = *identity;
    public_key_ = pk;
    return Json{{"pin", {{"identity", identity_}, {"public_key", pk}}}};
}

Result<Json> Endpoint::room_connect(const Json& c) {
    // Requires init and refuses a second link. Only url and ticket are type-checked; vouch,
    // room_id and user_id pass through as given, or as null when absent.
    if (identity_.is_null()) return fail("Initialise the endpoint first");
    if (link_) return fail("Already connected to a room");
    const Json& url = member_or_null(c, "url");
    const Json& ticket = member_or_null(c, "ticket");
    if (!url.is_string() || !ticket.is_string()) return fail("Room address and ticket");
    Json join = {{"ticket", ticket},
                 {"vouch", member_or_null(c, "vouch")},
                 {"device", identity_},
                 {"public_key", public_key_},
                 {"room_id", member_or_null(c, "room_id")},
                 {"user_id", member_or_null(c, "user_id")}};
    auto link = RoomLink::open(url.get<std::string>(), std::move(join), kServiceTimeout);
    if (!link) return std::unexpected(link.error());
    // State is saved only after RoomLink::open returned, which means the join request was
    // acknowledged.
    link_ = std::move(*link);
    room_id_ = member_or_null(c, "room_id");
    user_id_ = member_or_null(c, "user_id");
    ticket_ = ticket.get<std::string>();
    vouch_ = member_or_null(c, "vouch");
    return Json{{"connected", true}, {"room", room_view()}};
}

Result<Json> Endpoint::room_renew(const Json& c) {
    const Json& ticket = member_or_null(c, "ticket");
    if (!ticket.is_string()) return fail("Room ticket");
    auto ack = link_->request({{"type", "renew"}, {"ticket", ticket}, {"vouch", member_or_null(c, "vouch")}},
                              kServiceTimeout);
    if (!ack) return std::unexpected(ack.error());
    // Ticket and vouch change only after the service acknowledged the renewal; a failed renew
    // keeps the previous pair and count.
    ticket_ = ticket.get<std::string>();
    vouch_ = member_or_null(c, "vouch");
    ++renewals_;
    return Json{{"connected", link_->connected()}, {"renewals", renewals_}};
}

Result<Json> Endpoint::status() {
    // Works with or without a link: room is null and connected is false until room_connect has
    // succeeded.
    return Json{{"connected", link_ && link_->connected()},
                {"room", link_ ? room_view() : Json(nullptr)},
                {"voice", voice_view()},
                {"share",
                 {{"publication", share_},
                  {"audio", share_audio_},
                  {"volume", share_volume_},
                  {"subscriptions", subscriptions_},
                  {"audible", watch_audio_}}},
                {"camera", {{"publication", camera_}, {"watching", watched_cameras_}}}};
}

Result<Json> Endpoint::room_verify(const Json& c) {
    const Json& code = member_or_null(c, "fingerprint");
    if (!code.is_string()) return fail("Room verification code");
    const std::string ours = fingerprint();
    // The lengths are compared first, then each character with the caller's side lowercased, so a
    // code that differs from the hex_lower result only in upper case still verifies.
    bool same = code.get<std::string>().size() == ours.size();
    for (std::size_t i = 0; same && i < ours.size(); ++i)
        same = std::tolower(static_cast<unsigned char>(code.get<std::string>()[i])) == ours[i];
    return Json{{"verified", same}, {"fingerprint", ours}};
}

Result<Json> Endpoint::subscribe(const Json& c) {
    const Json& shares = member_or_null(c, "shares");
    if (!shares.is_array()) return fail("Share list");
    subscriptions_ = shares;
    // Replaces the whole subscription list. Audio is on only when the command carries the boolean
    // true; any other value turns it off.
    watch_audio_ = member_or_null(c, "audio").is_boolean() && member_or_null(c, "audio").get<bool>();
    Json ids = Json::array();
    for (const auto& s : shares) ids.push_back(member_or_null(s, "id"));
    return Json{{"subscribed", ids}, {"audio", watch_audio_}, {"page", member_or_null(c, "page")}};
}

Result<Json> Endpoint::room_message(const Json& c) {
    // The body goes to the service unchecked; the reply's message is taken from the service's ack.
    auto ack = link_->request({{"type", "message"}, {"body", member_or_null(c, "body")}}, kServiceTimeout);
    if (!ack) return std::unexpected(ack.error());
    return Json{{"sent", true}, {"message", member_or_null(*ack, "message")}};
}

Result<Json> Endpoint::room_messages(const Json& c) {
    // Filters the link's cached room snapshot rather than asking the service. With since 5 and
    // stored seqs 4, 6 and 9, messages 6 and 9 are returned and latest is 9. Entries without a
    // numeric seq are skipped, and a missing or invalid since counts as 0.
    const auto since = json::as_u64(member_or_null(c, "since")).value_or(0);
    Json out = Json::array();
    std::uint64_t latest = since;
    const Json room = link_->room();
    if (const Json* messages = json::member(room, "messages"); messages && messages->is_array()) {
        for (const auto& m : *messages) {
            auto seq = json::as_u64(member_or_null(m, "seq"));
            if (!seq || *seq <= since) continue;
            out.push_back(m);
            latest = std::max(latest, *seq);
        }
    }
    return Json{{"messages", out}, {"latest", latest}};
}

Result<Json> Endpoint::publish(const Json& c) {
    const Json& share = member_or_null(c, "share");
    // The share must be an object whose id is 16 bytes; source and frames are copied into it from
    // the command.
    if (!share.is_object() || !is_bytes(json::member(share, "id"), 16)) return fail("Share descriptor");
    Json previous = share_;
    share_ = share;
    share_["source"] = member_or_null(c, "source");
    share_["frames"] = member_or_null(c, "frames");
    // On a failed announce the previous publication is restored, so local state matches what the
    // service last accepted.
    if (auto s = announce(); !s) {
        share_ = previous;
        return std::unexpected(s.error());
    }
    return Json{{"publication", share_}, {"room", room_view()}};
}

Result<Json> Endpoint::camera_publish(const Json& c) {
    const Json& camera = member_or_null(c, "camera");
    if (!camera.is_object() || !is_bytes(json::member(camera, "id"), 16)) return fail("Camera descriptor");
    Json previous = camera_;
    camera_ = camera;
    camera_["source"] = member_or_null(c, "source");
    camera_["device"] = member_or_null(c, "device");
    // Same rollback as publish: a rejected announce leaves the earlier camera publication in
    // place.
    if (auto s = announce(); !s) {
        camera_ = previous;
        return std::unexpected(s.error());
    }
    return Json{{"camera", camera_}, {"room", room_view()}};
}

Result<Json> Endpoint::voice_control(const Json& c) {
    const Json& inner = member_or_null(c, "command");
    const Json& op = member_or_null(inner, "op");
    if (!op.is_string()) return fail("Voice command");
    // A flag is on only for the boolean true; a missing or non-boolean value switches it off.
    const auto flag = [&](std::string_view key) {
        const Json& v = member_or_null(inner, key);
        return v.is_boolean() && v.get<bool>();
    };
    if (op == "voice_mute") {
        muted_ = flag("on");
    } else if (op == "voice_deafen") {
        deafened_ = flag("on");
    } else if (op == "voice_volumes") {
        volumes_ = {{"output", member_or_null(inner, "output")},
                    {"members", member_or_null(inner, "members")}};
    } else if (op == "voice_devices") {
        return Json{{"inputs", Json::array()}, {"outputs", Json::array()}, {"selected", selected_devices_}};
    } else if (op == "voice_select_devices") {
        selected_devices_ = {{"input", member_or_null(inner, "input")},
                             {"output", member_or_null(inner, "output")}};
    } else {
        return fail("Unknown voice command " + op.get<std::string>());
    }
    // Only mute and deafen reach the service; volumes and device selection stay local.
    if (op == "voice_mute" || op == "voice_deafen")
        if (auto s = announce(); !s) return std::unexpected(s.error());
    return Json{{"voice", voice_view()}};
}

Status Endpoint::announce() {
    // Without a link there is nothing to tell, and the call succeeds.
    if (!link_) return {};
    Json publications = Json::array();
    // Each announce sends the full current state, with at most one share and one camera, not the
    // change since the last call.
    if (!share_.is_null()) publications.push_back(share_);
    Json cameras = Json::array();
    if (!camera_.is_null()) cameras.push_back(camera_);
    auto ack =
        link_->request({{"type", "publish"},
                        {"publications", publications},
                        {"cameras", cameras},
                        {"voice", {{"joined", voice_joined_}, {"muted", muted_}, {"deafened", deafened_}}}},
                       kServiceTimeout);
    if (!ack) return fail(ack.error());
    return {};
}

Json Endpoint::room_view() const {
    Json room = link_ ? link_->room() : Json(nullptr);
    // Starts from the service's snapshot and replaces a non-object with an empty object. It then
    // fills missing lists with empty arrays and overwrites room_id, connected and fingerprint with
    // local values.
    if (!room.is_object()) room = Json::object();
    if (!room.contains("publications")) room["publications"] = Json::array();
    if (!room.contains("cameras")) room["cameras"] = Json::array();
    room["room_id"] = room_id_;
    room["connected"] = link_ && link_->connected();
    room["fingerprint"] = fingerprint();
    return room;
}

Json Endpoint::voice_view() const {
    return Json{{"joined", voice_joined_},   {"muted", muted_},     {"deafened", deafened_},
                {"options", voice_options_}, {"volumes", volumes_}, {"devices", selected_devices_}};
}

// The room's verification code: SHA-256 over the room id and every member's key, in the service's order.
std::string Endpoint::fingerprint() const {
    Sha256Stream h;
    // The room id is hashed as dumped JSON text, then each member's public_key the same way. A
    // member without a key adds a dumped null, and without a link only the room id is hashed.
    h.update(json::dump(room_id_));
    if (link_) {
        const Json room = link_->room();
        if (const Json* members = json::member(room, "members"); members && members->is_array())
            for (const auto& m : *members) h.update(json::dump(member_or_null(m, "public_key")));
    }
    return hex_lower(h.finish());
}

void Endpoint::shut_down() {
    // close stops the link's thread before reset destroys it; afterwards link_ is null, so a
    // repeated call does nothing.
    if (link_) link_->close();
    link_.reset();
}

}  // namespace zarvel::endpoint
