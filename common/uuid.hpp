#pragma once
// UUIDs in the canonical 8-4-4-4-12 hex form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvel {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    // Lower-case canonical form.
    std::string to_string() const;
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Accepts exactly the hyphenated 36-character form, either case.
std::optional<Uuid> parse_uuid(std::string_view text);
Uuid new_uuid_v4();

}  // namespace zarvel
