#pragma once
// The desktop state the main window pushes (voice status, unread counts) and what the tray makes of
// it: the caps, the change test, the tooltip, the quick-menu action names and the process-wide
// notification pause. Pure: no window, no icon.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/lib/tray_state.hpp"

namespace zarvel::desktop_tray {

inline constexpr std::uint32_t kCountCap = 9999;
inline constexpr std::size_t kVersionCap = 32;  // code points

DesktopState default_desktop_state();

// One of "idle", "muted", "speaking", "deafened", "connected", exactly.
bool valid_voice(std::string_view voice);

// The state as stored and relayed: counts lowered to 9999, version cut to 32 code points, paused
// taken from the switch.
DesktopState capped_state(DesktopState next, bool paused);

// Whether the tray icon must be redrawn: the voice status or a count differs.
bool tray_changed(const DesktopState& stored, const DesktopState& next);

// unread + notifications of a capped state.
std::uint32_t unread_items(const DesktopState& state);

// "Zarvel", then " · <voice label>" unless idle, then " · <N> unread items" when N > 0.
std::string tray_tooltip(const DesktopState& state);

enum class DesktopAction {
    open,                 // show main
    hide,                 // hide main
    quit,                 // exit 0
    dismiss,              // nothing more
    show_and_forward,     // show main, then tell main
    forward,              // tell main, main stays as it is
    pause_notifications,  // flip the switch
    unknown,
};
DesktopAction desktop_action_kind(std::string_view action);

// The process-wide notification pause (false at start, never stored).
bool notifications_paused();
// Flips the pause atomically; answers the new value.
bool toggle_notifications_paused();

}  // namespace zarvel::desktop_tray
