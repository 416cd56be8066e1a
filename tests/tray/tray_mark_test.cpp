// The drawn tray image: golden pixels of each voice mark and the unread dot on a known icon, the
// Lanczos scaling of other sizes, and icons whose pixels do not fit their size.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "desktop/src/desktop_tray/tray_mark.hpp"

namespace zarvel::desktop_tray {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// 32 x 32: a transparent frame two pixels wide around an opaque grey square (alpha 200 inside).
std::vector<std::uint8_t> test_icon() {
    std::vector<std::uint8_t> px(32 * 32 * 4, 0);
    for (int y = 2; y < 30; ++y)
        for (int x = 2; x < 30; ++x) {
            std::uint8_t* p = &px[(y * 32 + x) * 4];
            p[0] = p[1] = p[2] = 128;
            p[3] = 200;
        }
    return px;
}

Pixel at(const std::vector<std::uint8_t>& px, int x, int y) {
    const std::uint8_t* p = &px[(y * 32 + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kGrey{128, 128, 128, 200};
constexpr Pixel kClear{0, 0, 0, 0};
constexpr Pixel kRing{32, 30, 37, 255};
constexpr Pixel kOrange{255, 87, 34, 255};
constexpr Pixel kVioletDisc{103, 58, 183, 255};

struct Probe {
    int x, y;
    Pixel want;
};

struct MarkCase {
    const char* voice;
    std::uint32_t unread;
    std::vector<Probe> probes;
};

TEST(TrayMark, GoldenPixelsOfEachStatus) {
    const std::vector<MarkCase> cases = {
        // idle with unread items: the dot alone; the rest of the icon as it was.
        {"idle", 3, {{25, 6, kOrange}, {25, 1, kOrange}, {30, 6, kOrange}, {24, 24, kGrey}, {0, 0, kClear},
                     {19, 6, kGrey}}},
        // connected: every visible pixel tinted violet with its own alpha; clear pixels stay clear.
        {"connected", 0, {{10, 10, {103, 58, 183, 200}}, {24, 24, {103, 58, 183, 200}}, {0, 0, kClear},
                          {25, 6, {103, 58, 183, 200}}}},
        {"speaking", 0, {{10, 10, {255, 235, 59, 200}}, {1, 1, kClear}}},
        // muted: orange disc of radius 8 at (24, 24), ring where d² is 43..64, slash x + y in 46..48.
        {"muted", 0, {{24, 21, kOrange}, {24, 16, kRing}, {16, 24, kRing}, {15, 24, kGrey}, {23, 23, kRing},
                      {24, 24, kRing}, {21, 27, kRing}, {27, 21, kRing}, {21, 21, kOrange}, {27, 27, kOrange},
                      {10, 10, kGrey}}},
        // deafened: violet disc, bars at x = 22 and 25 for y 21..26.
        {"deafened", 0, {{24, 24, kVioletDisc}, {22, 21, kRing}, {25, 26, kRing}, {22, 27, kVioletDisc},
                         {23, 24, kVioletDisc}, {24, 32 - 16, kRing}, {10, 10, kGrey}}},
        // The dot is drawn over the tint.
        {"connected", 1, {{25, 6, kOrange}, {25, 12, {103, 58, 183, 200}}}},
    };
    const auto icon = test_icon();
    for (const auto& c : cases) {
        auto mark = draw_tray_mark(icon, 32, 32, c.voice, c.unread);
        ASSERT_TRUE(mark.has_value()) << c.voice;
        ASSERT_EQ(mark->size(), 32u * 32 * 4);
        for (const auto& p : c.probes)
            EXPECT_EQ(at(*mark, p.x, p.y), p.want) << c.voice << " unread " << c.unread << " at " << p.x << "," << p.y;
    }
}

TEST(TrayMark, IdleWithNothingUnreadIsTheIconItself) {
    const auto icon = test_icon();
    EXPECT_EQ(draw_tray_mark(icon, 32, 32, "idle", 0), icon);
}

TEST(TrayMark, OtherSizesAreScaledTo32) {
    // A uniform 64 x 64 icon stays uniform through the Lanczos filter.
    std::vector<std::uint8_t> big(64 * 64 * 4);
    for (std::size_t i = 0; i < big.size(); i += 4) {
        big[i] = 10;
        big[i + 1] = 200;
        big[i + 2] = 30;
        big[i + 3] = 255;
    }
    auto mark = draw_tray_mark(big, 64, 64, "idle", 0);
    ASSERT_TRUE(mark.has_value());
    ASSERT_EQ(mark->size(), 32u * 32 * 4);
    for (int y : {0, 15, 31})
        for (int x : {0, 16, 31}) EXPECT_EQ(at(*mark, x, y), (Pixel{10, 200, 30, 255})) << x << "," << y;

    // A 16 x 16 icon, left half black and right half white, keeps the edge in the middle.
    std::vector<std::uint8_t> small(16 * 16 * 4, 255);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x) small[(y * 16 + x) * 4] = small[(y * 16 + x) * 4 + 1] = small[(y * 16 + x) * 4 + 2] = 0;
    auto up = draw_tray_mark(small, 16, 16, "idle", 0);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(at(*up, 2, 16)[0], 0);
    EXPECT_EQ(at(*up, 29, 16)[0], 255);
    EXPECT_LT(at(*up, 14, 16)[0], at(*up, 17, 16)[0]);
}

TEST(TrayMark, PixelsThatDoNotFitTheSizeGiveNoImage) {
    const auto icon = test_icon();
    EXPECT_FALSE(draw_tray_mark(std::span(icon).first(icon.size() - 1), 32, 32, "muted", 0).has_value());
    EXPECT_FALSE(draw_tray_mark(icon, 0, 32, "muted", 0).has_value());
    EXPECT_FALSE(draw_tray_mark(icon, 0xffffffffu, 0xffffffffu, "muted", 0).has_value());
}

}  // namespace
}  // namespace zarvel::desktop_tray
