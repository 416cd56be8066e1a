#include "desktop/src/desktop_tray/panel_region.hpp"

#include <algorithm>
#include <cmath>

namespace zarvel::desktop_tray {

std::vector<RowSpan> rounded_rect_spans(std::int32_t width, std::int32_t height, std::int32_t corner) {
    std::vector<RowSpan> out;
    if (width <= 0 || height <= 0) return out;
    out.reserve(static_cast<std::size_t>(height));
    // Radii of the corner ellipse, at most half a side.
    const double rx = std::min<double>(std::max(corner, 0), width) / 2.0;
    const double ry = std::min<double>(std::max(corner, 0), height) / 2.0;
    for (std::int32_t y = 0; y < height; ++y) {
        const double cy = y + 0.5;
        // Distance of the row's centre into the corner band, from the ellipse centre's row.
        double dy = 0;
        if (cy < ry)
            dy = ry - cy;
        else if (cy > height - ry)
            dy = cy - (height - ry);
        std::int32_t inset = 0;
        if (dy > 0 && rx > 0) {
            const double t = 1 - (dy * dy) / (ry * ry);
            const double half = t > 0 ? rx * std::sqrt(t) : 0;  // half chord of the ellipse at this row
            // Pixels whose centre x + 0.5 lies at or beyond rx - half from the edge.
            inset = static_cast<std::int32_t>(std::ceil(rx - half - 0.5));
            inset = std::clamp(inset, 0, width / 2);
        }
        out.push_back({y, inset, std::max(0, width - 2 * inset)});
    }
    return out;
}

}  // namespace zarvel::desktop_tray
