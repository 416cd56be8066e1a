/*
 * Formats, parses and generates 16-byte UUIDs. to_string and parse_uuid work on the same layout:
 * hyphens before bytes 4, 6, 8 and 10, which sit at text positions 8, 13, 18 and 23, and each byte
 * is two hex digits.
 */
#include "common/uuid.hpp"

#include "common/crypto.hpp"

namespace zarvel {

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Splits the bytes into groups of 4-2-2-2-6, which gives the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t b = 0;
    // i steps by 1 over a hyphen and by 2 over each byte. A byte never starts at the last
    // position, so text[i + 1] stays in range and b ends at exactly 16.
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

Uuid new_uuid_v4() {
    Uuid u;
    random_bytes(u.bytes);
    // Sets the version nibble to 4 in the high half of byte 6. Byte 8's top two bits are set to
    // binary 10, the RFC 4122 variant.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
    return u;
}

}  // namespace zarvel
