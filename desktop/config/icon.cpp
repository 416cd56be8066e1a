// The default window icon, 32 x 32 RGBA: a white "Z" on a violet rounded square. Computed at compile
// time into a constant of the program image; the tray icon is drawn from it at set-up.
#include <array>
#include <cstdint>

#include "desktop/config/app_context.hpp"

namespace zarvel::config {

namespace {

constexpr int kN = kIconSize;

constexpr bool inside_rounded_square(int x, int y) {
    constexpr int r = 7;  // corner radius
    const int cx = x < r ? r : (x > kN - 1 - r ? kN - 1 - r : x);
    const int cy = y < r ? r : (y > kN - 1 - r ? kN - 1 - r : y);
    const int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

constexpr bool on_letter(int x, int y) {
    if (x < 8 || x > 23 || y < 8 || y > 23) return false;
    if (y <= 10 || y >= 21) return true;  // top and bottom bars
    // The diagonal from the top right to the bottom left, three pixels thick.
    const int diag = 23 - (y - 8) * 15 / 13;
    return x >= diag - 2 && x <= diag + 1;
}

constexpr std::array<std::uint8_t, kN * kN * 4> make_icon() {
    std::array<std::uint8_t, kN * kN * 4> px{};
    for (int y = 0; y < kN; ++y) {
        for (int x = 0; x < kN; ++x) {
            const int i = (y * kN + x) * 4;
            if (!inside_rounded_square(x, y)) continue;  // transparent
            const bool letter = on_letter(x, y);
            px[i + 0] = letter ? 255 : 124;
            px[i + 1] = letter ? 255 : 77;
            px[i + 2] = 255;
            px[i + 3] = 255;
        }
    }
    return px;
}

constexpr auto kIcon = make_icon();
static_assert(kIcon.size() == 4096);

}  // namespace

std::span<const std::uint8_t> default_window_icon() {
    return kIcon;
}

}  // namespace zarvel::config
