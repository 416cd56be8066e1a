/*
 * Tests the executable icon reader and the window icon picker with bytes built by pe_fixture.
 * first_icon_of picks one entry from an executable's icon group by size, decode_icon_image turns
 * one DIB into RGBA with alpha taken from the mask when needed, extract_exe_icon reads a file from
 * disk and returns PNG bytes, and pick_window_icon chooses from a flat list of 32-bit words. The
 * hostile-input tests truncate, patch and randomise the bytes and expect an empty result or no
 * crash. pixel reads the decoded RGBA rows, stored top row first, to check results.
 */
#include "desktop/src/activity_detect/pe_icons.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "desktop/src/activity_detect/png_image.hpp"
#include "desktop/src/activity_detect/window_icon.hpp"
#include "tests/activity_detect/pe_fixture.hpp"

namespace ad = zarvel::activity_detect;
using namespace zarvel::activity_detect::testing;

namespace {

// Leaves every mask bit clear, so no pixel is transparent through the mask.
auto none = [](int, int) { return false; };

std::array<std::uint8_t, 4> pixel(const ad::RgbaImage& image, int x, int y) {
    // Pixels are 4 bytes each in r, g, b, a order, row by row; (10, 3) in a 64-wide image starts
    // at byte 792.
    const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// The sizes are out of order (16, 64, 32), so the choice cannot depend on position in the group.
Bytes three_icon_pe() {
    return make_pe({
        {16, 16, 24, make_dib(16, 16, 24, gradient, none)},
        {64, 64, 32, make_dib(64, 64, 32, gradient, none)},
        {32, 32, 32, make_dib(32, 32, 32, gradient, none)},
    });
}

}  // namespace

TEST(PeIcons, ChoosesTheIconNearestTheSize) {
    const auto image = ad::first_icon_of(three_icon_pe());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 64u);
    // The gradient at (10, 3) gives red 40 and green 12, and its fixed blue is also 40.
    EXPECT_EQ(pixel(*image, 10, 3), (std::array<std::uint8_t, 4>{40, 12, 40, 255}));  // r, g, b, a
    // Without a 64-pixel icon the larger of the smaller ones; a PE32+ image reads the same.
    const auto smaller = ad::first_icon_of(make_pe({{16, 16, 32, make_dib(16, 16, 32, gradient, none)},
                                                    {32, 32, 32, make_dib(32, 32, 32, gradient, none)}},
                                                   true));
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->width, 32u);
    // 0 in the group means 256: chosen over 32 as the nearest larger one.
    const auto big = ad::first_icon_of(make_pe({{32, 32, 32, make_dib(32, 32, 32, gradient, none)},
                                                {0, 0, 32, make_dib(256, 256, 32, gradient, none)}}));
    // The group lists this icon with width 0, yet the 256-wide image wins over the 32.
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 256u);
}

TEST(PeIcons, AlphaFromTheMaskOnlyWhenTheColoursHaveNone) {
    // Masks the 4x4 block in the top-left corner.
    auto corner = [](int x, int y) { return x < 4 && y < 4; };
    // Every alpha byte is 0, so the decoder has to take alpha from the mask; at (15, 15) red is
    // 30, giving r, g, b = 30, 2, 1.
    auto no_alpha = [](int x, int y) { return Bgra{1, 2, static_cast<std::uint8_t>(x + y), 0}; };
    const auto masked = ad::decode_icon_image(make_dib(16, 16, 32, no_alpha, corner));
    ASSERT_TRUE(masked);
    EXPECT_EQ(pixel(*masked, 0, 0)[3], 0);
    EXPECT_EQ(pixel(*masked, 3, 3)[3], 0);
    EXPECT_EQ(pixel(*masked, 4, 0)[3], 255);
    EXPECT_EQ(pixel(*masked, 15, 15), (std::array<std::uint8_t, 4>{30, 2, 1, 255}));

    // Only column 5 has alpha (77), which is enough for the colour alpha to be used everywhere, so
    // (6, 9) stays at 0 even though the mask leaves it visible.
    auto some_alpha = [](int x, int) { return Bgra{0, 0, 0, static_cast<std::uint8_t>(x == 5 ? 77 : 0)}; };
    const auto own = ad::decode_icon_image(make_dib(16, 16, 32, some_alpha, corner));
    ASSERT_TRUE(own);
    EXPECT_EQ(pixel(*own, 5, 9)[3], 77);
    EXPECT_EQ(pixel(*own, 0, 0)[3], 0);  // its own alpha, not the mask's
    EXPECT_EQ(pixel(*own, 6, 9)[3], 0);

    // In a 1-bit image, odd columns have red 255 and map to palette white, even columns to black;
    // corner pixels get alpha 0 from the mask.
    const auto mono = ad::decode_icon_image(make_dib(
        16, 16, 1,
        [](int x, int) {
            return Bgra{0, 0, static_cast<std::uint8_t>(x % 2 ? 255 : 0), 0};
        },
        corner));
    ASSERT_TRUE(mono);
    EXPECT_EQ(pixel(*mono, 1, 8), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(*mono, 2, 8), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(*mono, 1, 1)[3], 0);
}

TEST(PeIcons, ExecutableOnDiskGivesA64PixelPng) {
    // The folder name includes the process id, so parallel test runs do not share files.
    const auto dir = std::filesystem::temp_directory_path() / ("zarvel-pe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "Game.exe";
    const Bytes pe = make_pe({{32, 32, 32, make_dib(32, 32, 32, gradient, none)}});
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(pe.data()), static_cast<std::streamsize>(pe.size()));
    const auto png = ad::extract_exe_icon(file, std::string(1024, 'p'));
    ASSERT_TRUE(png);
    const auto back = ad::decode_png({reinterpret_cast<const std::uint8_t*>(png->data()), png->size()}, 256);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 64u);
    EXPECT_EQ(back->height, 64u);
    // The gradient is opaque and nothing is masked, so the corner keeps alpha 255.
    EXPECT_EQ(pixel(*back, 0, 0)[3], 255);
    EXPECT_FALSE(ad::extract_exe_icon(file, std::string(1025, 'p')));  // path too long: not tried
    EXPECT_FALSE(ad::extract_exe_icon(dir / "missing.exe", "x"));
    EXPECT_FALSE(ad::extract_exe_icon(dir, "x"));  // a folder
    std::filesystem::remove_all(dir);
}

TEST(PeIcons, HostileFilesAreRefusedWithoutACrash) {
    const Bytes good = three_icon_pe();
    // Every cut of the file.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        const auto image = ad::first_icon_of(cut);
        if (image) {
            EXPECT_LE(image->width, 256u);
        }
    }
    struct Patch {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        int width;  // 2 or 4 bytes
    };
    // make_pe places the section's raw data at file offset 0x200, so resource offsets below are
    // relative to it.
    const std::size_t rsrc = 0x200;
    // The offsets follow make_pe's PE32 layout: 0x58 + 116 is the resource directory size and
    // 0x138 + 20 the raw data offset; rsrc + 20 and rsrc + 28 are the root's two entry offsets,
    // and 32 without the high bit points the group entry at the icon directory as if it were a
    // leaf.
    const Patch patches[] = {
        {"PE offset past the end", 0x3C, 0xFFFF'FFF0u, 4},
        {"no PE signature", 0x40, 0, 4},
        {"bad optional magic", 0x58, 0x1234, 2},
        {"section count 0", 0x46, 0, 2},
        {"section count huge", 0x46, 0xFFFF, 2},
        {"resource size huge", 0x58 + 96 + 20, 0xFFFF'FFF0u, 4},
        {"raw data past the end", 0x58 + 224 + 20, 0x7FFF'FFFFu, 4},
        {"root entry count huge", rsrc + 14, 0xFFFF, 2},
        {"type entry points at itself", rsrc + 20, 0x8000'0000u, 4},
        {"type entry out of the directory", rsrc + 20, 0xFFFF'FFFFu, 4},
        {"subdirectory flag missing", rsrc + 28, 32, 4},
    };
    for (const Patch& p : patches) {
        Bytes bad = good;
        if (p.width == 2)
            put16(bad, p.at, p.value);
        else
            put32(bad, p.at, p.value);
        EXPECT_FALSE(ad::first_icon_of(bad)) << p.what;
    }
    // Random bytes in the resource section never crash.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Bytes bad = good;
        for (int k = 0; k < 8; ++k)
            bad[rsrc + random() % (bad.size() - rsrc)] = static_cast<std::uint8_t>(random());
        (void)ad::first_icon_of(bad);
    }
}

TEST(PeIcons, HostileIconImages) {
    // Each fault edits one field of this 16x16 image: header size at 0, width at 4, height at 8,
    // bit count at 14, compression at 16.
    Bytes dib = make_dib(16, 16, 32, gradient, none);
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> faults = {
        {"width 0", [](Bytes& b) { put32(b, 4, 0); }},
        {"width huge", [](Bytes& b) { put32(b, 4, 100000); }},
        {"negative height", [](Bytes& b) { put32(b, 8, static_cast<std::uint32_t>(-32)); }},
        {"odd height", [](Bytes& b) { put32(b, 8, 31); }},
        {"header size past the end", [](Bytes& b) { put32(b, 0, 0x10000); }},
        {"compressed", [](Bytes& b) { put32(b, 16, 1); }},
        {"16 bits", [](Bytes& b) { put16(b, 14, 16); }},
        {"cut short", [](Bytes& b) { b.resize(100); }},
    };
    for (const auto& [what, fault] : faults) {
        Bytes bad = dib;
        fault(bad);
        EXPECT_FALSE(ad::decode_icon_image(bad)) << what;
    }
    // A paletted image with more colours declared than its bits allow.
    Bytes mono = make_dib(16, 16, 1, gradient, none);
    // Offset 32 is the colour count; 1 bit allows only 2 colours.
    put32(mono, 32, 3);
    EXPECT_FALSE(ad::decode_icon_image(mono));
}

TEST(WindowIcons, PicksTheLargestUsableIcon) {
    // The list repeats width, height, then width * height pixels as 0xAARRGGBB words, so
    // 0x80112233 reads back as r, g, b, a = 0x11, 0x22, 0x33, 0x80; the 8x8 icon is too small, and
    // 48 beats 32.
    std::vector<std::uint32_t> c = {8, 8};
    c.resize(c.size() + 64, 0xFF00FF00u);
    c.insert(c.end(), {48, 48});
    c.resize(c.size() + 48 * 48, 0x80112233u);
    c.insert(c.end(), {32, 32});
    c.resize(c.size() + 32 * 32, 0xFFFFFFFFu);
    const auto icon = ad::pick_window_icon(c);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 48u);
    EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x80}));
    // Only too-small icons, a length that overruns, nothing at all.
    EXPECT_FALSE(ad::pick_window_icon(std::vector<std::uint32_t>(c.begin(), c.begin() + 66)));
    // A 300x300 icon would need 90000 pixel words, but only three follow.
    EXPECT_FALSE(ad::pick_window_icon(std::vector<std::uint32_t>{300, 300, 1, 2, 3}));
    EXPECT_FALSE(ad::pick_window_icon({}));
    // No alpha anywhere: opaque.
    std::vector<std::uint32_t> flat = {16, 16};
    // All alpha bytes are zero, so the picker treats the icon as opaque rather than invisible.
    flat.resize(2 + 256, 0x00ABCDEFu);
    EXPECT_EQ(pixel(*ad::pick_window_icon(flat), 3, 3), (std::array<std::uint8_t, 4>{0xAB, 0xCD, 0xEF, 255}));
}
