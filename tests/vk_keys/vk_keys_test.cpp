#include "platform/vk_keys.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace vk = zarvel::vk_keys;

namespace {

std::vector<std::uint32_t> syms(std::int32_t code) {
    const auto k = vk::x_key(code);
    return {k.keysyms.begin(), k.keysyms.end()};
}

}  // namespace

// Keysym values as the X protocol defines them, written out here on purpose.
TEST(VkKeys, CodesMapToTheirKeysyms) {
    struct Case {
        std::int32_t vk;
        std::vector<std::uint32_t> keysyms;
    };
    const Case cases[] = {
        {65, {0x61, 0x41}},           // A: a, A
        {90, {0x7a, 0x5a}},           // Z
        {48, {0x30}},                 // 0
        {112, {0xffbe}},              // F1
        {135, {0xffd5}},              // F24
        {192, {0x60, 0x7e, 0xfe50}},  // grave, asciitilde, dead_grave
        {186, {0x3b, 0x3a}},          // semicolon, colon
        {33, {0xff55, 0xff9a}},       // Prior, KP_Prior
        {46, {0xffff, 0xff9f}},       // Delete, KP_Delete
        {16, {0xffe1, 0xffe2}},       // Shift_L, Shift_R
        {17, {0xffe3, 0xffe4}},       // Control_L, Control_R
        {162, {0xffe3}},              // Control_L only
        {32, {0x20}},                 // space
        {96, {0xffb0, 0xff9e}},       // KP_0, KP_Insert
    };
    for (const Case& c : cases) EXPECT_EQ(syms(c.vk), c.keysyms) << "vk " << c.vk;
}

TEST(VkKeys, PointerButtonsAndUnknownCodes) {
    EXPECT_EQ(vk::x_key(1).button, 1);
    EXPECT_EQ(vk::x_key(2).button, 3);  // the right button is X button 3
    EXPECT_EQ(vk::x_key(4).button, 2);
    EXPECT_EQ(vk::x_key(5).button, 8);
    EXPECT_EQ(vk::x_key(6).button, 9);
    EXPECT_TRUE(vk::x_key(1).keysyms.empty());
    for (std::int32_t code : {0, -1, 3, 7, 0x3A, 0xFF, 256, 1000}) {
        EXPECT_TRUE(vk::x_key(code).keysyms.empty()) << code;
        EXPECT_EQ(vk::x_key(code).button, 0) << code;
    }
}

TEST(VkKeys, ModifierMasks) {
    EXPECT_EQ(vk::x_modifier_mask(0), 0);
    EXPECT_EQ(vk::x_modifier_mask(1), 8);             // Alt → Mod1
    EXPECT_EQ(vk::x_modifier_mask(2), 4);             // Ctrl → Control
    EXPECT_EQ(vk::x_modifier_mask(4), 1);             // Shift
    EXPECT_EQ(vk::x_modifier_mask(8), 64);            // Win → Mod4
    EXPECT_EQ(vk::x_modifier_mask(15 | 0x4000), 77);  // other bits ignored
    const auto v = vk::lock_mask_variants();
    EXPECT_EQ(std::vector<std::uint16_t>(v.begin(), v.end()), (std::vector<std::uint16_t>{0, 2, 16, 18}));
}

TEST(VkKeys, KeycodesFromAMapping) {
    // Three keysyms per keycode from keycode 8: 8 = a A, 9 = semicolon colon, 10 = KP_0 KP_Insert,
    // 11 = nothing, 12 = grave with asciitilde on its second level.
    vk::KeyboardMapping m{8, 3, {0x61, 0x41, 0, 0x3b, 0x3a, 0, 0xffb0, 0xff9e, 0, 0, 0, 0, 0x60, 0x7e, 0}};
    EXPECT_EQ(vk::keycodes_for(m, vk::x_key(65).keysyms), (std::vector<std::uint8_t>{8}));
    EXPECT_EQ(vk::keycodes_for(m, vk::x_key(186).keysyms), (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(vk::keycodes_for(m, vk::x_key(45).keysyms), (std::vector<std::uint8_t>{10}));  // Insert via KP
    EXPECT_EQ(vk::keycodes_for(m, vk::x_key(192).keysyms), (std::vector<std::uint8_t>{12}));
    EXPECT_TRUE(vk::keycodes_for(m, vk::x_key(66).keysyms).empty());
    EXPECT_TRUE(vk::keycodes_for(vk::KeyboardMapping{8, 0, {}}, vk::x_key(65).keysyms).empty());

    std::array<std::uint8_t, 32> keymap{};
    const std::vector<std::uint8_t> codes{9, 12};
    EXPECT_FALSE(vk::any_down(keymap, codes));
    keymap[1] = 1 << 4;  // keycode 12
    EXPECT_TRUE(vk::any_down(keymap, codes));
    keymap[1] = 1 << 0;  // keycode 8, not asked for
    EXPECT_FALSE(vk::any_down(keymap, codes));
}
