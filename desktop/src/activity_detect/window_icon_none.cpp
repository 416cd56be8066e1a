// Builds without the session's window facility see no windows.
#include "desktop/src/activity_detect/window_icon.hpp"

namespace zarvel::activity_detect {

std::optional<std::string> window_icon_png(std::uint32_t) {
    return std::nullopt;
}

ForegroundInfo foreground_window_info() {
    return {};
}

}  // namespace zarvel::activity_detect
