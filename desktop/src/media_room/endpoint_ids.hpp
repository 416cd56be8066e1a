#pragma once
// Identifiers as the room endpoint and the front end see them: UUIDs read from any standard text form,
// written to the endpoint as arrays of their 16 bytes, and authority keys as arrays of 32 bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json.hpp"

#include "common/uuid.hpp"

namespace zarvel::media_room {

using Json = json::Json;

// Reads 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or the urn:uuid: form;
// hex digits of either case.
std::optional<Uuid> parse_uuid_any(std::string_view text);

// A JSON array of the UUID's 16 bytes in text order.
Json uuid_bytes(const Uuid& id);
// A JSON array of the bytes.
Json byte_array(std::span<const std::uint8_t> bytes);

}  // namespace zarvel::media_room
