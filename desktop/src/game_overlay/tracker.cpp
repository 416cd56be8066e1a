/*
 * Keeps the overlay attached to the targeted game window in front and drives the overlay window
 * from that state. Commands and system events feed into attach_overlay, detach_overlay,
 * refresh_game_geometry and set_overlay_open, which change the tracker's fields and then call
 * sync_overlay_window. That method creates the overlay window when needed and posts only what
 * differs from the applied_* record to the port. publish copies the attachment into a
 * mutex-guarded process-wide status and can also emit it as an event.
 */
#include "desktop/src/game_overlay/tracker.hpp"

#include <cstdlib>
#include <mutex>

namespace zarvel::game_overlay {

namespace {

// Both accessors copy g_status under this lock, so callers never hold a reference into it.
std::mutex g_status_mutex;
OverlayStatus g_status;

// An open request made before the page is ready is replayed by ready() only while no older than
// this; the timer drops older ones.
constexpr std::chrono::seconds kOpenRequestLife{5};
// How long the page has to call ready() after the window is made before the timer destroys and
// recreates it.
constexpr std::chrono::seconds kReadyWait{20};
// Delay after a failed create_overlay_window before create_window tries again.
constexpr std::chrono::seconds kCreateRetry{5};
// Game windows smaller than 200 by 150 are never attached to.
constexpr std::uint32_t kMinWidth = 200;
constexpr std::uint32_t kMinHeight = 150;

json::Json mode_payload(bool interactive) {
    json::Json j = json::Json::object();
    j["interactive"] = interactive;
    return j;
}

}  // namespace

json::Json to_json(const OverlayStatus& s) {
    json::Json j = json::Json::object();
    j["attached"] = s.attached;
    j["exe"] = s.exe ? json::Json(*s.exe) : json::Json(nullptr);
    j["interactive"] = s.interactive;
    j["width"] = s.width;
    j["height"] = s.height;
    j["scale"] = s.scale;
    return j;
}

OverlayStatus published_overlay_status() {
    std::lock_guard lock(g_status_mutex);
    return g_status;
}

void store_overlay_status(const OverlayStatus& status) {
    std::lock_guard lock(g_status_mutex);
    g_status = status;
}

OverlayTracker::OverlayTracker(TrackerPort& port) : port_(port) {
    // If a default fails to parse, that hotkey stays unset and nothing is registered for it.
    if (auto open = parse_hotkey("Alt+`"); open) open_hotkey_ = *open;
    if (auto widgets = parse_hotkey("Shift+F1"); widgets) widgets_hotkey_ = *widgets;
}

// When detached the status stays default: not attached, no exe, scale 1.
void OverlayTracker::publish(bool emit) {
    OverlayStatus s;
    if (attached_target_) {
        s.attached = true;
        s.exe = attached_target_;
        s.interactive = panel_open_;
        s.width = game_.width;
        s.height = game_.height;
        // DPI becomes a factor, e.g. dpi 144 gives 1.5; dpi 0 is taken as 1.0 to avoid dividing by
        // zero.
        s.scale = game_.dpi == 0 ? 1.0 : game_.dpi / 96.0;
    }
    store_overlay_status(s);
    if (emit) port_.emit("zarvel-game-overlay-attach", to_json(s));
}

// --- commands ------------------------------------------------------------------------------------

void OverlayTracker::enable(bool enabled) {
    // Repeating the current value does nothing, so watches and the timer are never set up twice.
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled) {
        // A failed watch is only logged; enabling goes on and the timer still checks the
        // foreground on each tick.
        if (!port_.watch_foreground()) port_.log("[game-overlay] couldn't watch window events (0x3)");
        if (!port_.watch_minimise()) port_.log("[game-overlay] couldn't watch window events (0x16)");
        global_watch_ = true;
        port_.set_timer(true);
        timer_ = true;
        ready_retries_ = 0;
        // Attach at once to whatever is already in front instead of waiting for the next
        // foreground event.
        attach_overlay(port_.foreground_window(), false);
        return;
    }
    // Detach with an event first, then stop watches and the timer, then destroy and forget the
    // window so a later enable starts from scratch.
    detach_overlay(true);
    if (global_watch_) port_.unwatch_global();
    global_watch_ = false;
    port_.set_timer(false);
    timer_ = false;
    if (window_created_ && port_.overlay_window_exists()) port_.destroy_overlay_window();
    forget_window();
}

// With the applied_* record cleared, the next sync while attached makes a new window and resends
// rect, open state and visibility.
void OverlayTracker::forget_window() {
    window_created_ = false;
    overlay_window_ = 0;
    page_ready_ = false;
    ready_wait_since_.reset();
    applied_rect_.reset();
    applied_open_.reset();
    applied_visible_ = false;
}

void OverlayTracker::set_targets(OverlayTargets targets) {
    targets_ = std::move(targets);
    // A new list may attach to, or detach from, the window already in front.
    if (enabled_) attach_overlay(port_.foreground_window(), false);
}

SetHotkeysReply OverlayTracker::set_hotkeys(std::optional<HotkeyBinding> open,
                                            std::optional<HotkeyBinding> widgets) {
    // Bindings are probed under separate ids so the reply says whether each can be taken even
    // while detached; probes are released at once and the real ids are registered only while
    // attached.
    if (open_registered_) port_.unregister_hotkey(kHotkeyOpen);
    if (widgets_registered_) port_.unregister_hotkey(kHotkeyWidgets);
    open_registered_ = widgets_registered_ = false;
    SetHotkeysReply reply;
    // An absent binding counts as ok.
    reply.open_ok = !open || port_.register_hotkey(kHotkeyProbeOpen, *open);
    reply.widgets_ok = !widgets || port_.register_hotkey(kHotkeyProbeWidgets, *widgets);
    port_.unregister_hotkey(kHotkeyProbeOpen);
    port_.unregister_hotkey(kHotkeyProbeWidgets);
    open_hotkey_ = open;
    widgets_hotkey_ = widgets;
    if (attached()) {
        if (open_hotkey_) open_registered_ = port_.register_hotkey(kHotkeyOpen, *open_hotkey_);
        if (widgets_hotkey_) widgets_registered_ = port_.register_hotkey(kHotkeyWidgets, *widgets_hotkey_);
    }
    return reply;
}

void OverlayTracker::ready() {
    // A ready call with no created window is ignored.
    if (!window_created_) return;
    page_ready_ = true;
    ready_wait_since_.reset();
    ready_retries_ = 0;
    publish(true);
    OverlayWindowUpdate seed;
    seed.trim_when_hidden = true;
    sync_overlay_window(seed);
    // A pending open is replayed only if recent, e.g. a press 3 s earlier opens the panel, one 6 s
    // earlier does not.
    const auto requested = open_requested_at_;
    open_requested_at_.reset();
    if (requested && port_.now() - *requested <= kOpenRequestLife) set_overlay_open(true, false);
}

void OverlayTracker::set_content(bool visible) {
    content_visible_ = visible;
    OverlayWindowUpdate seed;
    seed.trim_when_hidden = true;
    sync_overlay_window(seed);
}

// --- events --------------------------------------------------------------------------------------

void OverlayTracker::on_minimise(bool started) {
    // The end of a minimise re-reads the minimised state and geometry, which clears
    // game_minimized_ if the game is back.
    if (!started) {
        refresh_game_geometry();
        return;
    }
    if (attached()) game_minimized_ = true;
    // Minimising closes the panel without handing focus back.
    if (panel_open_) set_overlay_open(false, false);
    sync_overlay_window({});
}

void OverlayTracker::on_timer() {
    if (!enabled_) return;
    // from_timer lets a vanished foreground detach, which a foreground event alone never does.
    attach_overlay(port_.foreground_window(), true);
    if (attached()) {
        register_missing_hotkeys();
        // Re-read each tick because the port's answer can change while attached; it only counts
        // for the minecraft target.
        vulkan_engaged_ = game_is_minecraft_ && port_.vulkan_engaged();
        if (overlay_window_ != 0 && applied_rect_) {
            const auto rect = port_.overlay_window_rect(overlay_window_);
            // If the overlay was moved or resized elsewhere, clearing applied_rect_ makes the next
            // sync send the game rect again.
            if (rect && *rect != *applied_rect_) applied_rect_.reset();
        }
        OverlayWindowUpdate seed;
        // Raise again only while the window was shown, to keep it above the game.
        seed.raise = applied_visible_;
        sync_overlay_window(seed);
    }
    const auto now = port_.now();
    if (open_requested_at_ && now - *open_requested_at_ > kOpenRequestLife) open_requested_at_.reset();
    // After 20 s without ready() the window is destroyed and forgotten so the next sync makes a
    // new one; after three retries the wait is dropped until enable or a later ready() resets
    // ready_retries_.
    if (ready_wait_since_ && !page_ready_ && now - *ready_wait_since_ >= kReadyWait) {
        if (ready_retries_ < 3) {
            ++ready_retries_;
            port_.log("[game-overlay] the overlay page never said it was ready; making it again");
            if (port_.overlay_window_exists()) port_.destroy_overlay_window();
            forget_window();
        } else {
            port_.log(
                "[game-overlay] the overlay page never said it was ready; giving up until it's turned on "
                "again");
            ready_wait_since_.reset();
        }
    }
}

void OverlayTracker::on_hotkey(int id) {
    if (!attached()) return;
    if (id == kHotkeyWidgets) {
        port_.emit("zarvel-game-overlay-toggle-widgets", json::Json(nullptr));
    } else if (id == kHotkeyOpen) {
        // A second press while an open request waits for the page cancels that request instead of
        // opening.
        if (!page_ready_ && open_requested_at_) {
            open_requested_at_.reset();
            return;
        }
        // Closing by hotkey hands focus back to the game.
        set_overlay_open(!panel_open_, true);
    }
}

// A failed registration is retried on each timer tick while attached.
void OverlayTracker::register_missing_hotkeys() {
    if (open_hotkey_ && !open_registered_)
        open_registered_ = port_.register_hotkey(kHotkeyOpen, *open_hotkey_);
    if (widgets_hotkey_ && !widgets_registered_)
        widgets_registered_ = port_.register_hotkey(kHotkeyWidgets, *widgets_hotkey_);
}

// --- attachment ----------------------------------------------------------------------------------

void OverlayTracker::attach_overlay(std::optional<WindowId> hint, bool from_timer) {
    if (!enabled_) return;
    // The port's current foreground takes precedence; the hint is used only when that is empty.
    std::optional<WindowId> window = port_.foreground_window();
    if (!window) window = hint;
    ForegroundWindowKind kind = NoWindow{};
    WindowId root = 0;
    if (window && *window != 0) {
        root = port_.root_of(*window);
        // A window with no separate root counts as its own root.
        if (root == 0) root = *window;
        const auto owner = port_.root_owner(root);
        // The overlay or a window owned by it counts as the overlay, so focusing the panel doesn't
        // detach from the game.
        if (overlay_window_ != 0 && (root == overlay_window_ || (owner && *owner == overlay_window_))) {
            kind = OverlayWindow{};
        } else {
            const auto pid = port_.window_pid(root);
            // A missing or zero pid is treated like no window at all.
            if (!pid || *pid == 0) {
                kind = NoWindow{};
            } else if (*pid == port_.own_pid()) {
                kind = OwnProcess{};
            } else {
                // Lookups are cached per root and pid, so repeated events for one window don't
                // re-query the exe name or search for the minecraft window.
                if (!foreground_cache_ || foreground_cache_->root != root || foreground_cache_->pid != *pid) {
                    Foreground f{root, *pid, port_.process_exe_name(*pid), false};
                    // Only glfw windows are compared with find_minecraft_window, so most windows
                    // skip that search.
                    if (port_.is_glfw_window(root)) {
                        const auto found = port_.find_minecraft_window();
                        f.minecraft = found && *found == root;
                    }
                    foreground_cache_ = std::move(f);
                }
                kind = OtherProcess{foreground_cache_->exe, foreground_cache_->minecraft};
            }
        }
    }
    const TargetDecision decision = overlay_target_for(targets_, kind, attached(), from_timer);
    if (std::holds_alternative<Keep>(decision)) {
        // Keep refreshes geometry only on timer ticks.
        if (from_timer) refresh_game_geometry();
    } else if (std::holds_alternative<Detach>(decision)) {
        detach_overlay(true);
    } else {
        const std::string& key = std::get<Attach>(decision).target;
        // Same game already attached: follow its geometry, and on a foreground event raise the
        // overlay above it.
        if (attached() && game_window_ == root) {
            refresh_game_geometry();
            if (!from_timer) {
                OverlayWindowUpdate seed;
                seed.raise = true;
                sync_overlay_window(seed);
            }
        } else {
            attach_to(root, key);
        }
    }
}

void OverlayTracker::attach_to(WindowId root, const std::string& key) {
    const auto geometry = port_.read_game_geometry(root);
    // Unreadable or too small geometry detaches instead, e.g. a 640 by 120 window fails the height
    // check.
    if (!geometry || geometry->width < kMinWidth || geometry->height < kMinHeight) {
        detach_overlay(true);
        return;
    }
    // Switching games detaches without an event; the publish below emits the new state once.
    if (attached()) detach_overlay(false);
    hook_game_window_ = root;
    const auto pid = port_.window_pid(root);
    // The location watch is per process: a new pid replaces it, and if watch_location fails
    // location_pid_ stays empty so the next attach tries again.
    if (pid && (!location_pid_ || *location_pid_ != *pid)) {
        if (location_pid_) port_.unwatch_location();
        location_pid_.reset();
        location_pending_ = false;
        if (port_.watch_location(root, *pid)) location_pid_ = *pid;
    } else if (pid) {
        port_.watch_location(root, *pid);  // the same process, another window: follow this one
    }
    game_is_minecraft_ = key == kMinecraftTarget;
    vulkan_engaged_ = game_is_minecraft_ && port_.vulkan_engaged();
    attached_target_ = key;
    game_window_ = root;
    game_ = *geometry;
    game_minimized_ = false;
    register_missing_hotkeys();
    publish(true);
    OverlayWindowUpdate seed;
    seed.raise = true;
    sync_overlay_window(seed);
}

void OverlayTracker::detach_overlay(bool emit) {
    // Neither attached nor open means nothing to undo, so repeated detaches send no events.
    if (!attached() && !panel_open_) return;
    if (panel_open_) {
        panel_open_ = false;
        port_.emit("zarvel-game-overlay-mode", mode_payload(false));
    }
    if (marked_game_window_ != 0) {
        port_.unmark_game_window(marked_game_window_);
        marked_game_window_ = 0;
    }
    attached_target_.reset();
    hook_game_window_ = 0;
    if (location_pid_) port_.unwatch_location();
    location_pid_.reset();
    location_pending_ = false;
    if (open_registered_) port_.unregister_hotkey(kHotkeyOpen);
    if (widgets_registered_) port_.unregister_hotkey(kHotkeyWidgets);
    open_registered_ = widgets_registered_ = false;
    vulkan_engaged_ = false;
    open_requested_at_.reset();
    // With emit false, only reached from attach_to, no event or window update is sent since the
    // new attachment follows at once.
    publish(emit);
    if (emit) sync_overlay_window({});
}

void OverlayTracker::refresh_game_geometry() {
    if (!attached()) return;
    if (!port_.is_window(game_window_)) {
        detach_overlay(true);
        return;
    }
    // A minimised game keeps its last geometry and has its panel closed.
    game_minimized_ = port_.is_minimised(game_window_);
    if (!game_minimized_) {
        if (const auto g = port_.read_game_geometry(game_window_)) {
            const bool changed = g->width != game_.width || g->height != game_.height || g->dpi != game_.dpi;
            game_ = *g;
            // Only size or DPI changes are published; a pure move reaches the window through the
            // rect in the sync below.
            if (changed) publish(true);
        }
    } else if (panel_open_) {
        set_overlay_open(false, false);
    }
    sync_overlay_window({});
}

// --- the overlay window --------------------------------------------------------------------------

bool OverlayTracker::create_window() {
    const auto now = port_.now();
    if (create_retry_at_ && now < *create_retry_at_) return false;
    // The window is made in logical units, e.g. a 2560 by 1440 game at dpi 192 gives 1280 by 720;
    // each side stays at least 1.
    const double scale = game_.dpi == 0 ? 1.0 : game_.dpi / 96.0;
    const double w = std::max(1.0, game_.width / scale);
    const double h = std::max(1.0, game_.height / scale);
    auto made = port_.create_overlay_window(w, h);
    if (!made) {
        port_.log("[game-overlay] couldn't make the overlay window: " + made.error());
        create_retry_at_ = now + kCreateRetry;
        return false;
    }
    window_created_ = true;
    overlay_window_ = *made;
    // Starts the ready timeout that on_timer checks.
    ready_wait_since_ = now;
    page_ready_ = false;
    applied_rect_.reset();
    applied_open_.reset();
    applied_visible_ = false;
    create_retry_at_.reset();
    return true;
}

void OverlayTracker::sync_overlay_window(OverlayWindowUpdate u) {
    // Detached: touch only a window that exists, never make one. Attached: remake a lost window,
    // or make the first one.
    if (!attached()) {
        if (!window_created_ || !port_.overlay_window_exists()) return;
    } else if (window_created_) {
        if (!port_.overlay_window_exists()) {
            forget_window();
            if (!create_window()) return;
        }
    } else {
        if (port_.overlay_window_exists()) return;
        if (!create_window()) return;
    }
    // Shown only when attached, ready and not minimised, and then either the panel is open or
    // content is visible while vulkan_engaged_ is false.
    const bool shown = attached() && page_ready_ && !game_minimized_ &&
                       (panel_open_ || (content_visible_ && !vulkan_engaged_));
    if (attached()) {
        const Rect game{game_.x, game_.y, game_.width, game_.height};
        // Each field is sent only when it differs from the applied_* record, which is updated as
        // the update is built so the next sync compares against what was posted.
        if (!applied_rect_ || *applied_rect_ != game) {
            u.rect = game;
            applied_rect_ = game;
        }
    }
    if (!applied_open_ || *applied_open_ != panel_open_) {
        u.open_change = panel_open_;
        applied_open_ = panel_open_;
    }
    if (shown != applied_visible_) {
        u.visible_change = shown;
        applied_visible_ = shown;
    }
    // A shown window is never trimmed; a hidden one is never raised or focused, and is trimmed
    // only once the page is ready.
    if (shown) {
        u.trim_when_hidden = false;
    } else {
        u.raise = u.focus = false;
        u.trim_when_hidden = u.trim_when_hidden && page_ready_;
    }
    // Nothing left to change, so nothing is posted.
    if (!u.rect && !u.open_change && !u.visible_change && !u.raise && !u.focus && !u.trim_when_hidden &&
        !u.restore_focus)
        return;
    port_.post_apply(u, panel_open_, shown);
}

void OverlayTracker::set_overlay_open(bool open, bool restore_focus) {
    if (open) {
        // Opening needs the tracker enabled, a game attached and not minimised; a repeated open is
        // ignored.
        if (panel_open_ || !enabled_ || !attached() || game_minimized_) return;
        // Before the page is ready the request is only time-stamped for ready() to replay.
        if (!page_ready_) {
            open_requested_at_ = port_.now();
            return;
        }
        // The game is marked only if still in front; a failed mark is logged and the panel opens
        // anyway.
        if (port_.foreground_window() == game_window_) {
            if (port_.mark_game_window(game_window_))
                marked_game_window_ = game_window_;
            else
                port_.log("[game-overlay] couldn't mark the game window (elevated game?)");
        }
        open_requested_at_.reset();
        panel_open_ = true;
        // No attach event here; the mode event below carries the change.
        publish(false);
        port_.emit("zarvel-game-overlay-mode", mode_payload(true));
        OverlayWindowUpdate seed;
        seed.raise = seed.focus = true;
        sync_overlay_window(seed);
        return;
    }
    if (!panel_open_) return;
    panel_open_ = false;
    if (marked_game_window_ != 0) {
        port_.unmark_game_window(marked_game_window_);
        marked_game_window_ = 0;
    }
    publish(false);
    port_.emit("zarvel-game-overlay-mode", mode_payload(false));
    OverlayWindowUpdate seed;
    seed.trim_when_hidden = true;
    // Focus goes back to the game only when the caller asks and a game is attached; minimise and
    // geometry closes pass false.
    if (restore_focus && attached()) {
        seed.restore_focus = true;
        seed.focus_target = game_window_;
    }
    sync_overlay_window(seed);
}

}  // namespace zarvel::game_overlay
