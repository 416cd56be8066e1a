/*
 * Turns Windows virtual-key codes into the X keysyms or pointer button that stand for them, and
 * answers questions about a keyboard mapping and key state without any display connection. x_key
 * first checks a table built at compile time for letters, digits and function keys, then searches
 * kRows. The keysyms it returns feed keycodes_for, which finds the keycodes carrying them. Those
 * keycodes then feed any_down, which tests them against a key bit map. x_modifier_mask and
 * lock_mask_variants supply the modifier masks for grabs.
 */
#include "platform/vk_keys.hpp"

#include <algorithm>
#include <array>

#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#include <X11/XF86keysym.h>
#include <X11/keysymdef.h>

namespace zarvel::vk_keys {

namespace {

// One virtual key: either a pointer button with no keysyms, or keysyms with button 0. Unused
// keysym slots are zero at the end, and used() counts the rest.
struct Row {
    std::int32_t vk;
    std::uint8_t button;
    std::array<std::uint32_t, 3> keysyms;  // unused slots 0
};

// Keys whose keysym follows from the code (letters, digits, F1 to F24) are computed below; this
// table holds the rest. Where Num Lock changes a keypad key, both of its keysyms are listed.
constexpr Row kRows[] = {
    {0x01, 1, {}},  // VK_LBUTTON
    {0x02, 3, {}},  // VK_RBUTTON
    {0x04, 2, {}},  // VK_MBUTTON
    {0x05, 8, {}},  // VK_XBUTTON1
    {0x06, 9, {}},  // VK_XBUTTON2
    {0x08, 0, {XK_BackSpace}},
    {0x09, 0, {XK_Tab, XK_ISO_Left_Tab}},
    {0x0C, 0, {XK_Clear, XK_KP_Begin}},
    {0x0D, 0, {XK_Return, XK_KP_Enter}},
    {0x10, 0, {XK_Shift_L, XK_Shift_R}},                   // VK_SHIFT
    {0x11, 0, {XK_Control_L, XK_Control_R}},               // VK_CONTROL
    {0x12, 0, {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift}},  // VK_MENU
    {0x13, 0, {XK_Pause}},
    {0x14, 0, {XK_Caps_Lock}},
    {0x1B, 0, {XK_Escape}},
    {0x20, 0, {XK_space}},
    {0x21, 0, {XK_Prior, XK_KP_Prior}},
    {0x22, 0, {XK_Next, XK_KP_Next}},
    {0x23, 0, {XK_End, XK_KP_End}},
    {0x24, 0, {XK_Home, XK_KP_Home}},
    {0x25, 0, {XK_Left, XK_KP_Left}},
    {0x26, 0, {XK_Up, XK_KP_Up}},
    {0x27, 0, {XK_Right, XK_KP_Right}},
    {0x28, 0, {XK_Down, XK_KP_Down}},
    {0x29, 0, {XK_Select}},
    {0x2A, 0, {XK_Print}},  // VK_PRINT
    {0x2B, 0, {XK_Execute}},
    {0x2C, 0, {XK_Print, XK_Sys_Req}},  // VK_SNAPSHOT
    {0x2D, 0, {XK_Insert, XK_KP_Insert}},
    {0x2E, 0, {XK_Delete, XK_KP_Delete}},
    {0x2F, 0, {XK_Help}},
    {0x5B, 0, {XK_Super_L}},  // VK_LWIN
    {0x5C, 0, {XK_Super_R}},  // VK_RWIN
    {0x5D, 0, {XK_Menu}},     // VK_APPS
    {0x5F, 0, {XF86XK_Sleep}},
    {0x60, 0, {XK_KP_0, XK_KP_Insert}},
    {0x61, 0, {XK_KP_1, XK_KP_End}},
    {0x62, 0, {XK_KP_2, XK_KP_Down}},
    {0x63, 0, {XK_KP_3, XK_KP_Next}},
    {0x64, 0, {XK_KP_4, XK_KP_Left}},
    {0x65, 0, {XK_KP_5, XK_KP_Begin}},
    {0x66, 0, {XK_KP_6, XK_KP_Right}},
    {0x67, 0, {XK_KP_7, XK_KP_Home}},
    {0x68, 0, {XK_KP_8, XK_KP_Up}},
    {0x69, 0, {XK_KP_9, XK_KP_Prior}},
    {0x6A, 0, {XK_KP_Multiply}},
    {0x6B, 0, {XK_KP_Add}},
    {0x6C, 0, {XK_KP_Separator}},
    {0x6D, 0, {XK_KP_Subtract}},
    {0x6E, 0, {XK_KP_Decimal, XK_KP_Delete}},
    {0x6F, 0, {XK_KP_Divide}},
    {0x90, 0, {XK_Num_Lock}},
    {0x91, 0, {XK_Scroll_Lock}},
    {0xA0, 0, {XK_Shift_L}},
    {0xA1, 0, {XK_Shift_R}},
    {0xA2, 0, {XK_Control_L}},
    {0xA3, 0, {XK_Control_R}},
    {0xA4, 0, {XK_Alt_L}},
    {0xA5, 0, {XK_Alt_R, XK_ISO_Level3_Shift}},
    {0xA6, 0, {XF86XK_Back}},
    {0xA7, 0, {XF86XK_Forward}},
    {0xA8, 0, {XF86XK_Refresh}},
    {0xA9, 0, {XF86XK_Stop}},
    {0xAA, 0, {XF86XK_Search}},
    {0xAB, 0, {XF86XK_Favorites}},
    {0xAC, 0, {XF86XK_HomePage}},
    {0xAD, 0, {XF86XK_AudioMute}},
    {0xAE, 0, {XF86XK_AudioLowerVolume}},
    {0xAF, 0, {XF86XK_AudioRaiseVolume}},
    {0xB0, 0, {XF86XK_AudioNext}},
    {0xB1, 0, {XF86XK_AudioPrev}},
    {0xB2, 0, {XF86XK_AudioStop}},
    {0xB3, 0, {XF86XK_AudioPlay, XF86XK_AudioPause}},
    {0xB4, 0, {XF86XK_Mail}},
    {0xB5, 0, {XF86XK_AudioMedia}},
    {0xB6, 0, {XF86XK_Launch0}},
    {0xB7, 0, {XF86XK_Launch1}},
    {0xBA, 0, {XK_semicolon, XK_colon}},                  // VK_OEM_1
    {0xBB, 0, {XK_equal, XK_plus}},                       // VK_OEM_PLUS
    {0xBC, 0, {XK_comma, XK_less}},                       // VK_OEM_COMMA
    {0xBD, 0, {XK_minus, XK_underscore}},                 // VK_OEM_MINUS
    {0xBE, 0, {XK_period, XK_greater}},                   // VK_OEM_PERIOD
    {0xBF, 0, {XK_slash, XK_question}},                   // VK_OEM_2
    {0xC0, 0, {XK_grave, XK_asciitilde, XK_dead_grave}},  // VK_OEM_3
    {0xDB, 0, {XK_bracketleft, XK_braceleft}},            // VK_OEM_4
    {0xDC, 0, {XK_backslash, XK_bar}},                    // VK_OEM_5
    {0xDD, 0, {XK_bracketright, XK_braceright}},          // VK_OEM_6
    {0xDE, 0, {XK_apostrophe, XK_quotedbl}},              // VK_OEM_7
    {0xE2, 0, {XK_less, XK_greater}},                     // VK_OEM_102, the extra key of ISO keyboards
};

// Counts entries up to the first zero, so {XK_BackSpace, 0, 0} gives 1; any entry after a zero
// would be ignored.
constexpr std::size_t used(const std::array<std::uint32_t, 3>& k) {
    std::size_t n = 0;
    while (n < k.size() && k[n] != 0) ++n;
    return n;
}

// The computed rows: the letter (lower and upper case), the digit, or the function key.
struct Computed {
    // Indexed by virtual-key code 0 to 255. A count of 0 leaves the code to kRows.
    std::array<std::array<std::uint32_t, 2>, 256> keysyms{};
    std::array<std::uint8_t, 256> count{};
    constexpr Computed() {
        // Virtual keys 'A' to 'Z' use their ASCII codes. The lower-case keysym is the offset from
        // XK_a, and the upper-case keysym is the code itself, so 'C' gives XK_a + 2 and 'C'.
        for (int vk = 'A'; vk <= 'Z'; ++vk) {
            keysyms[vk] = {static_cast<std::uint32_t>(vk - 'A' + XK_a), static_cast<std::uint32_t>(vk)};
            count[vk] = 2;
        }
        for (int vk = '0'; vk <= '9'; ++vk) {
            keysyms[vk] = {static_cast<std::uint32_t>(vk), 0};
            count[vk] = 1;
        }
        // The 24 codes from 0x70 map in order from XK_F1, so 0x72 gives XK_F1 + 2.
        for (int vk = 0x70; vk <= 0x87; ++vk) {
            keysyms[vk] = {static_cast<std::uint32_t>(XK_F1 + (vk - 0x70)), 0};
            count[vk] = 1;
        }
    }
};
// Built during compilation, so x_key does no setup at run time.
constexpr Computed kComputed;

// In order: no lock, Lock, Mod2, and both.
constexpr std::array<std::uint16_t, 4> kLockVariants = {0, 2, 16, 2 | 16};

}  // namespace

XKey x_key(std::int32_t vk) {
    // Rejects 0, negative codes and codes above 255, which would index past the 256-entry arrays.
    if (vk <= 0 || vk > 255) return {};
    // Computed codes take precedence over kRows. The row search is linear and uses the first row
    // with the code. The returned spans point into static storage, so they stay valid.
    if (kComputed.count[vk] > 0) return {std::span(kComputed.keysyms[vk].data(), kComputed.count[vk]), 0};
    for (const Row& row : kRows)
        if (row.vk == vk) return {std::span(row.keysyms.data(), used(row.keysyms)), row.button};
    return {};
}

// For example, Ctrl+Shift (2 | 4) gives Control 4 | Shift 1 = 5.
std::uint16_t x_modifier_mask(std::uint32_t m) {
    std::uint16_t mask = 0;
    if (m & 1) mask |= 8;   // Mod1: Alt
    if (m & 2) mask |= 4;   // Control
    if (m & 4) mask |= 1;   // Shift
    if (m & 8) mask |= 64;  // Mod4: Super
    return mask;
}

std::span<const std::uint16_t> lock_mask_variants() {
    return kLockVariants;
}

std::vector<std::uint8_t> keycodes_for(const KeyboardMapping& mapping,
                                       std::span<const std::uint32_t> keysyms) {
    std::vector<std::uint8_t> out;
    // A per of 0 means an empty or unset mapping, so nothing can match.
    const std::size_t per = mapping.keysyms_per_keycode;
    if (per == 0 || keysyms.empty()) return out;
    // Keysyms left over past the last full row are ignored. For example, with min_keycode 8, per 2
    // and keysyms {XK_a, XK_A, XK_b, XK_B}, there are codes 8 and 9, and searching for XK_B hits
    // code 9.
    const std::size_t codes = mapping.keysyms.size() / per;
    for (std::size_t k = 0; k < codes; ++k) {
        const std::size_t code = mapping.min_keycode + k;
        // Keycodes above 255 do not fit in a byte, so the scan stops there.
        if (code > 255) break;
        const auto first = mapping.keysyms.begin() + static_cast<std::ptrdiff_t>(k * per);
        const bool hit = std::any_of(first, first + static_cast<std::ptrdiff_t>(per), [&](std::uint32_t s) {
            // Zero slots are skipped so that empty levels never match.
            return s != 0 && std::find(keysyms.begin(), keysyms.end(), s) != keysyms.end();
        });
        // Each code is visited once in increasing order, so the output is sorted and has no
        // duplicates.
        if (hit) out.push_back(static_cast<std::uint8_t>(code));
    }
    return out;
}

bool any_down(std::span<const std::uint8_t, 32> keymap, std::span<const std::uint8_t> keycodes) {
    // Keycode 38 is bit 6 of byte 4. Every byte-sized keycode falls within the 32 bytes.
    return std::any_of(keycodes.begin(), keycodes.end(),
                       [&](std::uint8_t c) { return (keymap[c / 8] >> (c % 8)) & 1; });
}

}  // namespace zarvel::vk_keys
