#pragma once
// Part of the windows facility: a window's icons as its client published them.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "platform/windows.hpp"

namespace zarvel::platform::windows {

// The _NET_WM_ICON value: width, height and width × height ARGB pixels, repeated; empty when the
// window has no icon. At most max_cardinals values are read.
Result<std::vector<std::uint32_t>> icon_cardinals(WindowId window, std::uint32_t max_cardinals = 1u << 20);

}  // namespace zarvel::platform::windows
