// Builds without the session's window facility find no window.
#include "desktop/src/game_overlay/minecraft_window.hpp"

namespace zarvel::game_overlay {

bool find_minecraft_window(MinecraftWindowSearch& search) {
    return search.found_window.has_value();
}

std::optional<WindowId> find_minecraft_window() {
    return std::nullopt;
}

}  // namespace zarvel::game_overlay
