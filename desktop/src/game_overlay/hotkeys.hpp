#pragma once
// Overlay shortcuts typed by the user ("Shift+F1"): the grammar, its key table and its messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace zarvel::game_overlay {

inline constexpr std::uint32_t kModAlt = 1;
inline constexpr std::uint32_t kModControl = 2;
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModWin = 8;

struct HotkeyBinding {
    std::uint32_t modifiers = 0;  // kMod* bits
    std::uint32_t key = 0;        // virtual-key code
    bool operator==(const HotkeyBinding&) const = default;
};

// No binding (an empty text: the hot key is off), a binding, or the sentence saying what is wrong.
Result<std::optional<HotkeyBinding>> parse_hotkey(std::string_view text);

}  // namespace zarvel::game_overlay
