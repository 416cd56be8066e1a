/*
 * Picks one icon out of a _NET_WM_ICON cardinal list and unpacks its ARGB words into RGBA bytes.
 */
#include "desktop/src/activity_detect/window_icon.hpp"

namespace zarvel::activity_detect {

std::optional<RgbaImage> pick_window_icon(std::span<const std::uint32_t> c) {
    std::optional<std::pair<std::size_t, std::uint32_t>> best;  // offset of the pixels, side
    std::uint32_t best_w = 0, best_h = 0;
    std::size_t at = 0;
    // Each entry is width, height, then width*height pixels. A zero side, a side over 4096, or a
    // pixel count longer than what remains ends the walk, and any icon already chosen is kept. The
    // 4096 cap keeps w*h well inside size_t.
    while (c.size() - at >= 2) {
        const std::uint32_t w = c[at];
        const std::uint32_t h = c[at + 1];
        if (w == 0 || h == 0 || w > 4096 || h > 4096) break;
        const std::size_t pixels = std::size_t{w} * h;
        if (pixels > c.size() - at - 2) break;
        // Entries are ranked by their longer side, and the strict comparison keeps the first on a
        // tie. For example, from 16x16, 48x48 and 512x512 this takes 48x48, because 512 is out of
        // range.
        if (w >= 16 && w <= 256 && h >= 16 && h <= 256 && (!best || std::max(w, h) > best->second)) {
            best = {{at + 2, std::max(w, h)}};
            best_w = w;
            best_h = h;
        }
        at += 2 + pixels;
    }
    if (!best) return std::nullopt;
    RgbaImage out{best_w, best_h, std::vector<std::uint8_t>(std::size_t{best_w} * best_h * 4)};
    bool any_alpha = false;
    for (std::size_t k = 0; k < std::size_t{best_w} * best_h; ++k) {
        const std::uint32_t argb = c[best->first + k];
        out.rgba[k * 4] = static_cast<std::uint8_t>(argb >> 16);
        out.rgba[k * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
        out.rgba[k * 4 + 2] = static_cast<std::uint8_t>(argb);
        out.rgba[k * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
        any_alpha = any_alpha || (argb >> 24) != 0;
    }
    // Only when every pixel's alpha byte was zero is alpha forced to 255, so an icon with any real
    // alpha keeps it.
    if (!any_alpha)
        for (std::size_t k = 0; k < std::size_t{best_w} * best_h; ++k) out.rgba[k * 4 + 3] = 255;
    return out;
}

}  // namespace zarvel::activity_detect
