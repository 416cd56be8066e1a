// Key and pointer-button state of the X display: the key bit map (QueryKeymap) and the master
// pointer's buttons (XInput 2), independent of which window has the focus.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "desktop/src/desktop/key_pollers.hpp"
#include "platform/vk_keys.hpp"

namespace zarvel::desktop {

// When c is null or in error, every down() call returns false.
struct SessionKeys::State {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    vk_keys::KeyboardMapping mapping;
    std::chrono::steady_clock::time_point mapping_read{};
    bool xinput = false;

    void read_mapping() {
        const xcb_setup_t* setup = xcb_get_setup(c);
        // Keycodes are bytes, so a range of 8..255 gives a count of 248, which fits the uint8
        // cast.
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count),
                                                 nullptr);
        // After a failed reply the old mapping and read time stay, so the next down() after 5 s
        // tries again.
        if (!r) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        // Stores the first keycode, the keysyms per keycode and the flat keysym table that
        // keycodes_for searches.
        mapping = {setup->min_keycode, r->keysyms_per_keycode,
                   std::vector<std::uint32_t>(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r))};
        std::free(r);
        mapping_read = std::chrono::steady_clock::now();
    }
};

SessionKeys::SessionKeys() : state_(new State) {
    // A null display name makes xcb use the DISPLAY environment variable. On failure the
    // connection stays non-null, and the destructor still disconnects it.
    state_->c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(state_->c)) {
        std::fprintf(stderr, "[keys] couldn't reach the display; keys read as up\n");
        return;
    }
    state_->root = xcb_setup_roots_iterator(xcb_get_setup(state_->c)).data->root;
    auto* v =
        xcb_input_xi_query_version_reply(state_->c, xcb_input_xi_query_version(state_->c, 2, 0), nullptr);
    // Requests version 2.0. Without a major version of 2 or more, button queries fall back to the
    // core pointer mask.
    state_->xinput = v && v->major_version >= 2;
    std::free(v);
    state_->read_mapping();
}

SessionKeys::~SessionKeys() {
    if (state_->c) xcb_disconnect(state_->c);
    delete state_;
}

bool SessionKeys::down(std::int32_t vk) {
    State& s = *state_;
    // Also covers a connection that broke after construction.
    if (!s.c || xcb_connection_has_error(s.c)) return false;
    const auto key = vk_keys::x_key(vk);
    // x_key gives either a pointer button number or a list of keysyms.
    if (key.button != 0) {
        if (s.xinput) {
            auto* r = xcb_input_xi_query_pointer_reply(
                s.c, xcb_input_xi_query_pointer(s.c, s.root, 2 /* the virtual core pointer */), nullptr);
            if (!r) return false;
            const std::uint32_t* words = xcb_input_xi_query_pointer_buttons(r);
            const int n = xcb_input_xi_query_pointer_buttons_length(r);
            // Buttons are a bit mask in 32-bit words: button 9 is word 0, bit 9, and button 33 is
            // word 1, bit 1.
            const int word = key.button / 32;
            const bool pressed = word < n && ((words[word] >> (key.button % 32)) & 1);
            std::free(r);
            return pressed;
        }
        auto* r = xcb_query_pointer_reply(s.c, xcb_query_pointer(s.c, s.root), nullptr);
        if (!r) return false;
        // The core mask holds only buttons 1 to 5, so button 3 is tested as XCB_BUTTON_MASK_1 <<
        // 2.
        const bool pressed = key.button <= 5 && (r->mask & (XCB_BUTTON_MASK_1 << (key.button - 1)));
        std::free(r);
        return pressed;
    }
    if (key.keysyms.empty()) return false;
    // The keyboard mapping can change (a layout switch): read it again every few seconds.
    if (std::chrono::steady_clock::now() - s.mapping_read > std::chrono::seconds(5)) s.read_mapping();
    // The 32-byte reply holds one bit per keycode from 0 to 255.
    auto* r = xcb_query_keymap_reply(s.c, xcb_query_keymap(s.c), nullptr);
    if (!r) return false;
    // Every keycode that carries one of the key's keysyms counts, and any one of them being down
    // makes the key down.
    const auto codes = vk_keys::keycodes_for(s.mapping, key.keysyms);
    const bool pressed = vk_keys::any_down(std::span<const std::uint8_t, 32>(r->keys, 32), codes);
    std::free(r);
    return pressed;
}

}  // namespace zarvel::desktop
