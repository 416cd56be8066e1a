#pragma once
// The Minecraft window finder: Minecraft runs on a Java runtime, so it is known by its window (a
// GLFW window titled "Minecraft…", or a GLFW window of a Java process), not by an executable name.
// Used by the overlay's attachment and by game detection.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarvel::game_overlay {

using WindowId = std::uint32_t;

struct MinecraftWindowSearch {
    std::optional<WindowId> found_window;
    std::uint32_t own_pid = 0;
    bool skip_minimised = false;
};

// What the finder asks of each top-level window, in the order it asks; every question may fail
// (answering none / false), which counts as a window that does not match.
class WindowFacts {
public:
    virtual ~WindowFacts() = default;
    virtual bool visible(WindowId w) = 0;  // shown, or minimised
    virtual bool minimised(WindowId w) = 0;
    virtual std::optional<std::uint32_t> pid(WindowId w) = 0;
    virtual std::optional<std::string> class_name(WindowId w) = 0;  // the window's class (WM_CLASS)
    virtual std::optional<std::string> instance_name(WindowId w) = 0;
    virtual std::optional<std::string> title(WindowId w) = 0;
    virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
};

// A GLFW window: GLFW's Windows class "GLFW30"; on X11 GLFW names the class after the first title
// ("Minecraft* 1.20.1") or "GLFW-Application".
bool is_glfw_window_class(std::string_view class_name, std::string_view instance_name);

// The image of a Java runtime: ends (ASCII case ignored) with "\javaw.exe", "\java.exe", "/java"
// or "/javaw".
bool is_java_image(std::string_view image_path);

// Runs the test over the windows (topmost first) and stores the first match in the search record.
void find_minecraft_window(std::span<const WindowId> topmost_first, WindowFacts& facts,
                           MinecraftWindowSearch& search);

// The same over the session's real windows; true when a window was found.
bool find_minecraft_window(MinecraftWindowSearch& search);
// A search with this process's id, minimised windows counting.
std::optional<WindowId> find_minecraft_window();

}  // namespace zarvel::game_overlay
