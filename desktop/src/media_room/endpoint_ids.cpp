/*
 * Converts identifiers for the room endpoint: it reads UUID text through the common any-form
 * parser and writes UUIDs or byte spans as JSON arrays of byte numbers.
 */
#include "desktop/src/media_room/endpoint_ids.hpp"

#include <string>

#include "common/uuid_forms.hpp"

namespace zarvel::media_room {

std::optional<Uuid> parse_uuid_any(std::string_view text) {
    return parse_uuid_any_form(text);
}

Json uuid_bytes(const Uuid& id) {
    return byte_array(id.bytes);
}

Json byte_array(std::span<const std::uint8_t> bytes) {
    Json out = Json::array();
    for (std::uint8_t b : bytes) out.push_back(b);
    return out;
}

}  // namespace zarvel::media_room
