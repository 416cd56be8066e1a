#pragma once
// The tray panel's rounded shape as one span of pixels per row. Pure.
#include <cstdint>
#include <vector>

namespace zarvel::desktop_tray {

struct RowSpan {
    std::int32_t y = 0;
    std::int32_t x = 0;      // first pixel inside
    std::int32_t width = 0;  // pixels inside, from x
    bool operator==(const RowSpan&) const = default;
};

// A width × height rectangle whose corners are quarter ellipses of the corner size `corner` (the
// full ellipse's width and height, as a rounded-rectangle region takes it): for each row the one
// span of pixels whose centres lie inside the shape. A corner larger than a side is reduced to it;
// corner 0 gives the plain rectangle. Empty for an empty rectangle.
std::vector<RowSpan> rounded_rect_spans(std::int32_t width, std::int32_t height, std::int32_t corner);

}  // namespace zarvel::desktop_tray
