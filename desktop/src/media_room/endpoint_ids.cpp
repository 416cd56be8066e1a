#include "desktop/src/media_room/endpoint_ids.hpp"

#include <string>

namespace zarvel::media_room {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Uuid> parse_plain_hex(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    Uuid id;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return id;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<Uuid> parse_uuid_any(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_plain_hex(text);
        case 36:
            return parse_uuid(text);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_uuid(text.substr(1, 36));
        case 45:
            if (!starts_with_ignoring_case(text, "urn:uuid:")) return std::nullopt;
            return parse_uuid(text.substr(9));
        default:
            return std::nullopt;
    }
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
