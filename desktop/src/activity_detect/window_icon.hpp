#pragma once
// Window icons and the foreground window, as the activity scan sees them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "desktop/src/activity_detect/activity_scan.hpp"
#include "desktop/src/activity_detect/pe_icons.hpp"

namespace zarvel::activity_detect {

// The icon of a _NET_WM_ICON value (width, height, then ARGB pixels, repeated): the largest whose
// sides are both within 16..256; pixels as RGBA. An icon whose alpha is 0 everywhere is opaque
// (the property has no mask).
std::optional<RgbaImage> pick_window_icon(std::span<const std::uint32_t> cardinals);

// The window's icon as PNG bytes; none when it has no usable icon.
std::optional<std::string> window_icon_png(std::uint32_t window);

// The active window: its process, whether it is a GLFW window, whether its title begins with
// "Minecraft".
ForegroundInfo foreground_window_info();

}  // namespace zarvel::activity_detect
