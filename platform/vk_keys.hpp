#pragma once
// Windows virtual-key codes (what the front end and the key settings speak) mapped to X: every
// keysym that may sit on the key, or the pointer button. One table for the hot keys, the clip keys
// and push-to-talk. Pure: no display is opened here.
#include <cstdint>
#include <span>
#include <vector>

namespace zarvel::vk_keys {

struct XKey {
    std::span<const std::uint32_t> keysyms;  // any of them on a key makes that key this virtual key
    std::uint8_t button = 0;                 // pointer button (1 left, 2 middle, 3 right, 8, 9), else 0
};

// The X form of a virtual-key code; empty keysyms and button 0 when the code has none.
XKey x_key(std::int32_t vk);

// Hot-key modifier bits (1 Alt, 2 Ctrl, 4 Shift, 8 Win) as the X modifier mask (Mod1, Control,
// Shift, Mod4). Other bits are ignored.
std::uint16_t x_modifier_mask(std::uint32_t hotkey_modifiers);

// The X lock masks a grab must also cover so that it works with Caps Lock and Num Lock on: the
// four combinations of Lock (2) and Mod2 (16).
std::span<const std::uint16_t> lock_mask_variants();

// A keyboard mapping as the server reports it: keysyms_per_keycode keysyms for each keycode from
// min_keycode on.
struct KeyboardMapping {
    std::uint8_t min_keycode = 8;
    std::uint8_t keysyms_per_keycode = 0;
    std::vector<std::uint32_t> keysyms;
};

// Every keycode that carries one of the keysyms at any level, in ascending order, each once.
std::vector<std::uint8_t> keycodes_for(const KeyboardMapping& mapping,
                                       std::span<const std::uint32_t> keysyms);

// Whether any of the keycodes is down in a 32-byte key bit map (bit k of byte k/8 for keycode k).
bool any_down(std::span<const std::uint8_t, 32> keymap, std::span<const std::uint8_t> keycodes);

}  // namespace zarvel::vk_keys
