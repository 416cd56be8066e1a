#include "desktop/src/desktop_tray/tray_click.hpp"
#include "desktop/src/native_frame/native_frame.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zarvel::desktop_tray {

namespace {

// Physical pixels from a scaled length: truncated and saturated, as the pop-out places its window.
using native_frame::trunc_i32;

// Signed 32-bit arithmetic without overflow: computed wide, saturated back.
std::int32_t sat(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

bool contains(const Area& a, std::int64_t x, std::int64_t y) {
    return a.x <= x && x < static_cast<std::int64_t>(a.x) + a.width && a.y <= y &&
           y < static_cast<std::int64_t>(a.y) + a.height;
}

}  // namespace

TrayAction tray_action(const tray::Click& click) {
    switch (click.kind) {
        case tray::ClickKind::release:
            return click.button == tray::Button::left || click.button == tray::Button::right
                       ? TrayAction::toggle_panel
                       : TrayAction::none;
        case tray::ClickKind::double_click:
            return click.button == tray::Button::left ? TrayAction::show_main : TrayAction::none;
        case tray::ClickKind::press:
            break;
    }
    return TrayAction::none;
}

std::optional<PanelPlacement> place_tray_panel(double cx, double cy, const std::vector<MonitorArea>& monitors,
                                               bool voice_idle) {
    const std::int32_t x = trunc_i32(cx), y = trunc_i32(cy);
    auto on = std::find_if(monitors.begin(), monitors.end(),
                           [&](const MonitorArea& m) { return contains(m.bounds, x, y); });
    if (on == monitors.end()) return std::nullopt;
    const double s = on->scale;
    const Area& w = on->work;
    const std::int32_t m = trunc_i32(8 * s);
    std::int32_t width =
        std::min(std::max(sat(std::int64_t{w.width} - 2 * std::int64_t{m}), 1), trunc_i32(344 * s));
    std::int32_t height =
        std::min(std::max(sat(std::int64_t{w.height} - 2 * std::int64_t{m}), 1), trunc_i32(438 * s));
    if (voice_idle) height = std::min(height, trunc_i32(388 * s));

    // Right of the click, unless it would run past the work area's right edge less the margin.
    const std::int64_t xp =
        std::int64_t{x} + width + m > std::int64_t{w.x} + w.width ? std::int64_t{x} - width : x;
    const std::int64_t left = std::int64_t{w.x} + m;
    const std::int64_t right = std::max(left, std::int64_t{w.x} + w.width - width - m);
    const std::int64_t px = xp < left ? left : std::min(xp, right);

    // Above the click with the margin between, unless that would cross the work area's top.
    const std::int64_t yp =
        std::int64_t{y} - height - m < w.y ? std::int64_t{y} + m : std::int64_t{y} - height - m;
    const std::int64_t top = std::int64_t{w.y} + m;
    const std::int64_t bottom = std::max(top, std::int64_t{w.y} + w.height - height - m);
    const std::int64_t py = yp < top ? top : std::min(yp, bottom);

    return PanelPlacement{sat(px), sat(py), width, height, static_cast<std::int32_t>(std::round(28 * s)), s};
}

}  // namespace zarvel::desktop_tray
