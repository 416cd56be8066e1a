// Clip keys on this desktop: the X server's key bit map (one query a pass) and pointer buttons,
// through the shared table of virtual-key codes.
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>

#include "desktop/src/clips/clip_control.hpp"
#include "platform/vk_keys.hpp"

namespace zarvel::clips {

namespace {

// The key state of one pass: the key bit map and the pointer button mask as they were when the
// snapshot was taken. codes_ and mapping_ refer into the X11KeySource, so a snapshot must not
// outlive its source. Keycodes looked up here are cached there for later snapshots.
class X11KeySnapshot final : public KeySnapshot {
public:
    X11KeySnapshot(std::array<std::uint8_t, 32> keymap, std::uint16_t buttons,
                   std::map<std::int32_t, std::vector<std::uint8_t>>& codes, const vk_keys::KeyboardMapping& mapping)
        : keymap_(keymap), buttons_(buttons), codes_(codes), mapping_(mapping) {}
    bool down(std::int32_t vk) override {
        const vk_keys::XKey key = vk_keys::x_key(vk);
        if (key.button != 0) {
            // Button n (1 to 5) maps to XCB_BUTTON_MASK_1 shifted left by n−1, so button 3 tests
            // the third mask bit. Any other button number gets mask 0 and reads as up.
            const std::uint16_t mask = key.button >= 1 && key.button <= 5 ? std::uint16_t(XCB_BUTTON_MASK_1 << (key.button - 1)) : 0;
            return (buttons_ & mask) != 0;
        }
        auto it = codes_.find(vk);
        // On the first query for a vk, its keysyms are resolved to keycodes once and stored in the
        // shared cache.
        if (it == codes_.end()) it = codes_.emplace(vk, vk_keys::keycodes_for(mapping_, key.keysyms)).first;
        return vk_keys::any_down(keymap_, it->second);
    }

private:
    std::array<std::uint8_t, 32> keymap_;
    std::uint16_t buttons_;
    std::map<std::int32_t, std::vector<std::uint8_t>>& codes_;
    const vk_keys::KeyboardMapping& mapping_;
};

class X11KeySource final : public KeySource {
public:
    explicit X11KeySource(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        // The count covers min through max keycode inclusive, for example 8 to 255 gives 248.
        const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
        // The mapping is read only here, so a layout change after construction is not seen. A
        // failed reply leaves mapping_ default-constructed.
        if (reply) {
            mapping_.min_keycode = setup->min_keycode;
            mapping_.keysyms_per_keycode = reply->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            mapping_.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
            std::free(reply);
        }
    }
    // The source owns the connection and closes it.
    ~X11KeySource() override { xcb_disconnect(c_); }

    std::unique_ptr<KeySnapshot> snapshot() override {
        std::array<std::uint8_t, 32> keymap{};
        // A failed keymap query leaves the bit map all zero, and a failed pointer query leaves the
        // button mask at 0.
        if (auto* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr)) {
            std::copy(std::begin(r->keys), std::end(r->keys), keymap.begin());
            std::free(r);
        }
        std::uint16_t buttons = 0;
        if (auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr)) {
            buttons = p->mask;
            std::free(p);
        }
        return std::make_unique<X11KeySnapshot>(keymap, buttons, codes_, mapping_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    vk_keys::KeyboardMapping mapping_;
    std::map<std::int32_t, std::vector<std::uint8_t>> codes_;
};

}  // namespace

std::unique_ptr<KeySource> open_x11_key_source() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen number that xcb_connect reported; if that number is past the end of the
    // list, no source is made.
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    return std::make_unique<X11KeySource>(c, it.data->root);
}

}  // namespace zarvel::clips
