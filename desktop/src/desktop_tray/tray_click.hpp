#pragma once
// What a click on the tray icon does, and where the tray panel opens beside it. Pure: no window.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/tray.hpp"

namespace zarvel::desktop_tray {

enum class TrayAction { none, toggle_panel, show_main };

// A release of the left or right button toggles the panel; a left double click shows `main`;
// presses, the middle button and other double clicks do nothing.
TrayAction tray_action(const tray::Click& click);

struct Area {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// A monitor from the shell's list: bounds and work area in physical pixels, and its scale factor.
struct MonitorArea {
    Area bounds;
    Area work;
    double scale = 1.0;
};

struct PanelPlacement {
    std::int32_t x = 0, y = 0;  // outer top-left corner
    std::int32_t width = 0, height = 0;
    std::int32_t corner = 0;  // radius of the rounded corners
    double scale = 1.0;
    bool operator==(const PanelPlacement&) const = default;
};

// The panel's rectangle for a click at (x, y): inside the work area of the first monitor whose
// bounds hold the click, opening right of and above the click where there is room. Nothing when no
// monitor holds the click (the panel then keeps its place). voice_idle caps the height lower.
std::optional<PanelPlacement> place_tray_panel(double x, double y, const std::vector<MonitorArea>& monitors,
                                               bool voice_idle);

}  // namespace zarvel::desktop_tray
