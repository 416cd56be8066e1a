/*
 * Wires the media room to the real account store, device proof, Core client, endpoint launcher and
 * steady clock. The result is kept in one process-wide RoomServices whose members tests can
 * overwrite. The build must supply ZARVEL_MEDIA_AUTHORITIES, or compilation stops;
 * parse_authorities turns that list into keys when a room connects.
 */
#include "desktop/src/media_room/services.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "desktop/src/api/core_client.hpp"
#include "desktop/src/api/core_services.hpp"
#include "desktop/src/api/device_key.hpp"
#include "desktop/src/api/session_store.hpp"
#include "desktop/src/media_room/native_endpoint.hpp"
#include "platform/process.hpp"

#ifndef ZARVEL_MEDIA_AUTHORITIES
#error "ZARVEL_MEDIA_AUTHORITIES must be defined by the build"
#endif

namespace zarvel::media_room {

namespace {

constexpr std::size_t max_authorities = 4;

// There are three outcomes: a load error passes through, no stored session gives an empty optional
// as success, and otherwise the user id and token are copied.
Result<std::optional<RoomSession>> load_stored_session() {
    auto loaded = api::load_session();
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return std::optional<RoomSession>();
    return std::optional<RoomSession>(RoomSession{(**loaded).user_id, (**loaded).session_token});
}

// Any error from the route check on the API origin passes through with its own text; on success
// the full href is returned.
Result<std::string> core_url(std::string_view route) {
    auto url = api::canonical_core_url(api::core_origins().api_origin, route);
    if (!url) return fail(url.error());
    return url->href();
}

// A client that cannot be built fails with the client's own text. A send with no reply loses its
// error behind a fixed text. Any reply that does come back is decoded by decode_core_response.
Result<Json> post_admission(const AdmissionPost& post) {
    auto client = api::core_client();
    if (!client) return fail(client.error());
    api::HttpRequest request;
    request.method = "POST";
    request.url = post.url;
    request.headers.emplace_back("Authorization", "Bearer " + post.token);
    // The proof header goes out only when the proof function produced a value.
    if (post.proof) request.headers.emplace_back("x-zarvel-proof", *post.proof);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = post.body;
    request.time_limit = post.timeout;
    auto reply = (*client)->send(request);
    if (!reply) return fail("Native media admission request failed");
    return api::decode_core_response(*reply);
}

}  // namespace

// Entries are taken in order and trimmed of ASCII whitespace. Each must be exactly 64 characters
// that hex-decode to 32 bytes; anything else is skipped without counting. Scanning stops after
// four keys. For example, " <64 hex> ,xyz," gives one key, and an empty list gives none.
std::vector<std::array<std::uint8_t, 32>> parse_authorities(std::string_view list) {
    std::vector<std::array<std::uint8_t, 32>> keys;
    while (keys.size() < max_authorities) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = trim_ascii(list.substr(0, comma));
        if (entry.size() == 64) {
            if (auto bytes = hex_decode(entry); bytes && bytes->size() == 32) {
                std::array<std::uint8_t, 32> key{};
                std::copy(bytes->begin(), bytes->end(), key.begin());
                keys.push_back(key);
            }
        }
        // The last entry, or a list without commas, is parsed before this break, because substr(0,
        // npos) takes the rest of the list.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return keys;
}

RoomServices default_room_services() {
    RoomServices s;
    s.session_generation = [] { return api::session_generation(); };
    s.load_session = load_stored_session;
    s.proof = [](std::string_view method, std::string_view path) {
        return api::http_proof_token(method, path);
    };
    s.core_url = core_url;
    s.post_admission = post_admission;
    s.launch_endpoint = [] { return launch_native_endpoint(); };
    s.now = [] { return std::chrono::steady_clock::now(); };
    s.authorities = ZARVEL_MEDIA_AUTHORITIES;
    // The platform's process id is stored as 32 bits for the control context's own_process_id.
    s.own_process_id = static_cast<std::uint32_t>(platform::current_pid());
    return s;
}

RoomServices& room_services() {
    // The first call builds the default set. Tests change the returned object in place, and every
    // later call sees those changes.
    static auto* services = new RoomServices(default_room_services());  // lives until exit
    return *services;
}

}  // namespace zarvel::media_room
