// Window icons and the foreground window over the session's windows.
#include "desktop/src/activity_detect/png_image.hpp"
#include "desktop/src/activity_detect/window_icon.hpp"
#include "desktop/src/game_overlay/minecraft_window.hpp"
#include "platform/window_icons.hpp"
#include "platform/windows.hpp"

namespace zarvel::activity_detect {

namespace pw = platform::windows;

// Reads the icon property, picks an icon and encodes it. A failure at any step gives none rather
// than an error.
std::optional<std::string> window_icon_png(std::uint32_t window) {
    const auto cardinals = pw::icon_cardinals(window);
    if (!cardinals) return std::nullopt;
    const auto image = pick_window_icon(*cardinals);
    if (!image) return std::nullopt;
    return encode_png(*image);
}

ForegroundInfo foreground_window_info() {
    ForegroundInfo info;
    const auto active = pw::active_window();
    // Returns the default info both when the query fails and when there is no active window.
    if (!active || !*active) return info;
    const pw::WindowId w = **active;
    // The owner's pid is preferred. _NET_WM_PID is used only when the owner is unknown or zero;
    // otherwise pid keeps its default.
    if (auto owner = pw::owner_pid(w); owner && *owner != 0)
        info.pid = *owner;
    else if (auto set = pw::net_wm_pid(w); set && *set && **set != 0)
        info.pid = **set;
    const auto cls = pw::window_class(w);
    info.glfw_class = cls && game_overlay::is_glfw_window_class(cls->name, cls->instance);
    // The title is fetched only for GLFW windows, so title_minecraft stays false for all others.
    if (info.glfw_class) {
        const auto title = pw::title(w);
        info.title_minecraft = title && title->size() >= 9 && title->starts_with("Minecraft");
    }
    return info;
}

}  // namespace zarvel::activity_detect
