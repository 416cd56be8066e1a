/*
 * Picks out the Minecraft window among top-level windows by class, title and owning process. The
 * search walks windows in the given order and stops at the first match. It asks WindowFacts
 * questions only as each earlier test passes, so the costlier image-path lookup runs only for GLFW
 * windows whose title does not already start with "Minecraft".
 */
#include "desktop/src/game_overlay/minecraft_window.hpp"

#include "common/text.hpp"

namespace zarvel::game_overlay {

bool is_glfw_window_class(std::string_view class_name, std::string_view instance_name) {
    return class_name == "GLFW30" || instance_name == "GLFW30" || class_name == "GLFW-Application" ||
           class_name.starts_with("Minecraft");
}

bool is_java_image(std::string_view path) {
    // The path is lowercased first, so "C:\...\JAVAW.EXE" matches, while "/usr/bin/java17" does
    // not.
    const std::string lower = ascii_lower(path);
    for (std::string_view end : {"\\javaw.exe", "\\java.exe", "/java", "/javaw"})
        if (std::string_view(lower).ends_with(end)) return true;
    return false;
}

void find_minecraft_window(std::span<const WindowId> windows, WindowFacts& facts,
                           MinecraftWindowSearch& search) {
    for (const WindowId w : windows) {
        if (!facts.visible(w)) continue;
        if (search.skip_minimised && facts.minimised(w)) continue;
        const auto pid = facts.pid(w);
        // Only a known pid equal to our own skips the window; a window whose pid is unknown is
        // still tested.
        if (pid && *pid == search.own_pid) continue;
        const auto cls = facts.class_name(w);
        const auto instance = facts.instance_name(w);
        if (!is_glfw_window_class(cls.value_or(""), instance.value_or(""))) continue;
        const auto title = facts.title(w);
        bool match = title && title->starts_with("Minecraft");
        if (!match && pid) {
            const auto image = facts.image_path(*pid);
            match = image && is_java_image(*image);
        }
        // On no match, found_window is left as it was on entry and is not cleared.
        if (match) {
            search.found_window = w;
            return;
        }
    }
}

}  // namespace zarvel::game_overlay
