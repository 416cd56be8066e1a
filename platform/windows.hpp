#pragma once
// Windows and monitors of the desktop session: the monitors, the top-level windows in stacking order
// and their properties, the active window, and pictures of a window or a part of the screen.
//
// Every query goes to the session's display server over one process-wide connection (opened on first
// use, opened again after the server went away); all functions are safe to call from any thread.
// A query that cannot be answered fails with one short sentence. Window ids are the server's ids;
// an id names a window only while that window exists.
//
// Pictures come in 8-bit B, G, R, A order (alpha 255), rows top to bottom, no padding. A `Capture`
// keeps what repeated pictures of one window or area need (a connection of its own, a reused
// shared-memory buffer, change notification), and sees a window even where others cover it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zarvel::platform::windows {

using WindowId = std::uint32_t;

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Rect&) const = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

struct Monitor {
    // Stable while the monitor exists: its first output's id, or (a monitor without outputs) the id of
    // its name; the root window's id when the server lists no monitors at all.
    std::uint32_t id = 0;
    std::string name;         // the monitor's own name ("DP-1", or the name it was given)
    std::string output_name;  // its first output's name; empty when it has no output
    Rect bounds;              // in screen coordinates
    bool primary = false;
    std::optional<Size> mode;  // the current mode of its first output, when that output shows one
};

// The monitors in the server's order.
Result<std::vector<Monitor>> list_monitors();
// The whole screen (the root window's size at 0, 0).
Result<Rect> screen_bounds();

// The top-level application windows, bottom-most first: the window manager's client list in stacking
// order, or, where no window manager runs, the root window's children that are application windows
// (not override-redirect; mapped, or iconified through WM_STATE).
Result<std::vector<WindowId>> list_windows();
// Whether a window manager that keeps the client lists runs.
bool window_manager_running();

// _NET_WM_NAME, else WM_NAME; empty when neither is set.
Result<std::string> title(WindowId window);
struct WindowClass {
    std::string instance;  // WM_CLASS, first item
    std::string name;      // WM_CLASS, second item ("Gedit")
};
Result<WindowClass> window_class(WindowId window);
// The name of the program that owns the window: the class name, else the owning process's name.
Result<std::string> application_name(WindowId window);
// Iconified: _NET_WM_STATE holds _NET_WM_STATE_HIDDEN, or WM_STATE says iconic.
Result<bool> is_minimised(WindowId window);
// Mapped and all its ancestors mapped.
Result<bool> is_viewable(WindowId window);
// The _NET_WM_WINDOW_TYPE atoms' names ("_NET_WM_WINDOW_TYPE_NORMAL", ...), in the property's order.
Result<std::vector<std::string>> window_types(WindowId window);
// The process that owns the window's connection to the server, as the server itself knows it (the
// X-Resource extension); never the client-set _NET_WM_PID, which a client can set to anything.
Result<std::uint32_t> owner_pid(WindowId window);
// _NET_WM_PID as the client set it, or nothing when unset.
Result<std::optional<std::uint32_t>> net_wm_pid(WindowId window);
// The window manager's active window; without one, the top-level window that holds the input focus.
// Nothing when no window is active.
Result<std::optional<WindowId>> active_window();
// The window's own area in screen coordinates (without the window manager's frame).
Result<Rect> geometry(WindowId window);
// The area with the window manager's frame (_NET_FRAME_EXTENTS added; the same as geometry without).
Result<Rect> frame_bounds(WindowId window);
// The name of the process with that id (its command name), or an error when it is gone.
Result<std::string> process_name(std::uint32_t pid);

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;  // width * height * 4 bytes
};

// One picture of a window (its own area, also where other windows cover it) or of a screen area.
Result<Image> capture_window(WindowId window);
Result<Image> capture_area(Rect area);

// Repeated pictures of one window or screen area. Move-only; closing drops the connection and every
// server resource it made.
class Capture {
public:
    static Result<Capture> open_window(WindowId window);
    static Result<Capture> open_area(Rect area);
    Capture();
    Capture(Capture&&) noexcept;
    Capture& operator=(Capture&&) noexcept;
    ~Capture();

    // Waits at most `timeout` for the window or area to change since the last picture; true when it
    // did (the first call after opening answers true at once). Fails when the window is gone.
    Result<bool> wait_for_change(std::chrono::milliseconds timeout);
    // Takes a picture into `into` (its buffer is reused when the size stays).
    Status grab(Image& into);
    // The size of the next picture (a window's current size, or the area's).
    Result<Size> size();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zarvel::platform::windows
