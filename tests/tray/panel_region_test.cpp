// The tray panel's rounded shape as row spans.
#include <gtest/gtest.h>

#include "desktop/src/desktop_tray/panel_region.hpp"

namespace zarvel::desktop_tray {
namespace {

TEST(PanelRegion, RowSpansOfASmallRoundedRectangle) {
    // 10 x 8 with a corner ellipse of 6 (radius 3): only the outer row's corner pixels have their
    // centre outside the quarter ellipse.
    const std::vector<RowSpan> want = {
        {0, 1, 8}, {1, 0, 10}, {2, 0, 10}, {3, 0, 10}, {4, 0, 10}, {5, 0, 10}, {6, 0, 10}, {7, 1, 8},
    };
    EXPECT_EQ(rounded_rect_spans(10, 8, 6), want);
}

TEST(PanelRegion, ThePanelAtScaleOneAndItsLimits) {
    // 344 x 438, corner 28: full-width rows between the corners, symmetric, never empty.
    const auto spans = rounded_rect_spans(344, 438, 28);
    ASSERT_EQ(spans.size(), 438u);
    for (std::size_t y = 0; y < spans.size(); ++y) {
        const auto& s = spans[y];
        EXPECT_EQ(s.y, static_cast<int>(y));
        EXPECT_GT(s.width, 0);
        EXPECT_EQ(s.x * 2 + s.width, 344) << "row " << y << " is not centred";
        EXPECT_EQ(s, (RowSpan{s.y, spans[437 - y].x, spans[437 - y].width})) << "row " << y;
        if (y >= 14 && y < 438 - 14) {
            EXPECT_EQ(s.x, 0) << "row " << y;
        }
    }
    EXPECT_GT(spans[0].x, 5);   // the top row is clearly cut at the corners
    EXPECT_LT(spans[0].x, 14);  // but not beyond the corner's radius
    for (std::size_t y = 1; y < 14; ++y) EXPECT_LE(spans[y].x, spans[y - 1].x) << "row " << y;

    struct Case {
        int w, h, corner;
        std::vector<RowSpan> want;
    };
    const std::vector<Case> cases = {
        {3, 2, 0, {{0, 0, 3}, {1, 0, 3}}},  // no corner: the rectangle
        {1, 1, 28, {{0, 0, 1}}},            // a corner larger than the panel: still one pixel
        {0, 5, 8, {}},                      // nothing to shape
        {4, -1, 8, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rounded_rect_spans(c.w, c.h, c.corner), c.want) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace zarvel::desktop_tray
