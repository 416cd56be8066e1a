#pragma once
// The overlay window "zarvel-game-overlay": a shell web view shown exactly over the attached game's
// client area. On X11 it is an override-redirect window with an RGBA visual and a transparent page,
// kept above everything; closed, it has an empty input shape (clicks go through to the game) and
// never takes the focus; open, it takes the pointer and the keyboard.
#include <cstdint>

#include "common/result.hpp"
#include "desktop/src/game_overlay/tracker.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::game_overlay {

inline constexpr const char* kOverlayWindowLabel = "zarvel-game-overlay";
inline constexpr const char* kOverlayPage = "overlay.html";
inline constexpr const char* kOverlayTitle = "Zarvel overlay";

// Tracker thread: whether a window with the label exists (also one that is being destroyed).
bool overlay_window_exists(shell::App& app);

// Tracker thread: has the main thread build the hidden window with that inner size (logical units)
// and waits for it (at most a few seconds). The value is the window's X id, 0 when the shell has no
// native window (the headless shell).
Result<WindowId> create_overlay_window(shell::App& app, double logical_width, double logical_height);

// Tracker thread: has the main thread destroy the window (posted, not awaited).
void destroy_overlay_window(shell::App& app);

// Tracker thread: posts the update; the main thread applies it in posting order.
void post_apply_overlay_window(shell::App& app, const OverlayWindowUpdate& update, bool open, bool shown);

// Main thread: the update on the window's native window; every failure is ignored.
void apply_overlay_window(shell::App& app, const OverlayWindowUpdate& update, bool open, bool shown);

}  // namespace zarvel::game_overlay
