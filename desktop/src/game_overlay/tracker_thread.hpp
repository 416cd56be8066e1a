#pragma once
// The overlay tracker thread "zarvel-game-overlay": started on the first command, it owns the
// tracker and reaches the session's windows, hot keys and events over its own display connection.
#include <functional>
#include <optional>
#include <variant>

#include "desktop/src/game_overlay/hotkeys.hpp"
#include "desktop/src/game_overlay/targets.hpp"
#include "desktop/src/game_overlay/tracker.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::game_overlay {

struct EnableCommand {
    bool enabled;
};
struct SetTargetsCommand {
    OverlayTargets targets;
};
struct SetHotkeysCommand {
    std::optional<HotkeyBinding> open;
    std::optional<HotkeyBinding> widgets;
    std::function<void(SetHotkeysReply)> reply;  // called on the tracker thread
};
struct SetOpenCommand {
    bool open;
};
struct ReadyCommand {};
struct SetContentCommand {
    bool visible;
};
using OverlayTrackerCommand = std::variant<EnableCommand, SetTargetsCommand, SetHotkeysCommand,
                                           SetOpenCommand, ReadyCommand, SetContentCommand>;

// Any thread: starts the tracker on first use, queues the command and wakes the tracker. A command
// that cannot be delivered (the thread could not be started) is dropped.
void send_overlay_command(shell::App* app, OverlayTrackerCommand command);

// True once the tracker thread was started (tests).
bool overlay_tracker_started();

// ZARVEL_OVERLAY_DISABLE set (not empty and not "0"): the overlay stays off.
bool overlay_disabled_by_environment();

}  // namespace zarvel::game_overlay

namespace zarvel::game_overlay {

// Events go to the application's listeners; where no application was given (tests), to this.
void set_overlay_event_observer(
    std::function<void(const std::string& event, const json::Json& payload)> observer);

}  // namespace zarvel::game_overlay
