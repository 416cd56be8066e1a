#pragma once
// The overlay tracker's state and rules: switching on and off, attaching to the game in front,
// following its geometry, the hot keys, the panel, and what the overlay window is told. Everything
// the tracker asks of the system goes through a port, so the rules run the same over the session's
// windows and over a test's fake.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/src/game_overlay/hotkeys.hpp"
#include "desktop/src/game_overlay/targets.hpp"
#include "platform/windows.hpp"

namespace zarvel::game_overlay {

using WindowId = std::uint32_t;
using Clock = std::chrono::steady_clock;

inline constexpr int kHotkeyOpen = 19040;
inline constexpr int kHotkeyWidgets = 19041;
inline constexpr int kHotkeyProbeOpen = 19042;
inline constexpr int kHotkeyProbeWidgets = 19043;

struct GameGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t dpi = 96;
};

using Rect = platform::windows::Rect;

// What the main thread is asked to do with the overlay window.
struct OverlayWindowUpdate {
    bool restore_focus = false;
    WindowId focus_target = 0;
    std::optional<Rect> rect;
    bool raise = false;
    bool focus = false;
    bool trim_when_hidden = false;
    std::optional<bool> open_change;
    std::optional<bool> visible_change;
};

struct OverlayStatus {
    bool attached = false;
    std::optional<std::string> exe;
    bool interactive = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    bool operator==(const OverlayStatus&) const = default;
};
// {attached, exe, interactive, width, height, scale}
json::Json to_json(const OverlayStatus& status);

// The process-wide published status.
OverlayStatus published_overlay_status();
void store_overlay_status(const OverlayStatus& status);

class TrackerPort {
public:
    virtual ~TrackerPort() = default;
    virtual Clock::time_point now() = 0;
    virtual std::optional<WindowId> foreground_window() = 0;
    virtual WindowId root_of(WindowId w) = 0;
    virtual std::optional<WindowId> root_owner(WindowId root) = 0;  // the window it is transient for
    virtual std::optional<std::uint32_t> window_pid(WindowId w) = 0;
    virtual std::uint32_t own_pid() = 0;
    // The executable file name (exe_file_name form): from the image path, else the process list.
    virtual std::optional<std::string> process_exe_name(std::uint32_t pid) = 0;
    virtual bool is_glfw_window(WindowId w) = 0;
    virtual std::optional<WindowId> find_minecraft_window() = 0;
    virtual bool is_window(WindowId w) = 0;
    virtual bool is_minimised(WindowId w) = 0;
    virtual std::optional<GameGeometry> read_game_geometry(WindowId w) = 0;
    virtual bool register_hotkey(int id, const HotkeyBinding& binding) = 0;
    virtual void unregister_hotkey(int id) = 0;
    // The foreground and minimise watches; false for one that could not be set (reported by caller).
    virtual bool watch_foreground() = 0;
    virtual bool watch_minimise() = 0;
    virtual void unwatch_global() = 0;
    virtual bool watch_location(WindowId game, std::uint32_t pid) = 0;
    virtual void unwatch_location() = 0;
    virtual void set_timer(bool on) = 0;
    virtual void emit(const std::string& event, const json::Json& payload) = 0;
    virtual bool vulkan_engaged() = 0;
    // The overlay window (label zarvel-game-overlay): whether one exists, making one (its native
    // handle, 0 when the shell cannot give it), destroying it, and applying an update on the main
    // thread (posted, never awaited).
    virtual bool overlay_window_exists() = 0;
    virtual Result<WindowId> create_overlay_window(double logical_width, double logical_height) = 0;
    virtual void destroy_overlay_window() = 0;
    virtual std::optional<Rect> overlay_window_rect(WindowId overlay) = 0;
    virtual void post_apply(const OverlayWindowUpdate& update, bool open, bool shown) = 0;
    virtual bool mark_game_window(WindowId game) = 0;
    virtual void unmark_game_window(WindowId game) = 0;
    virtual void log(const std::string& line) = 0;
};

struct SetHotkeysReply {
    bool open_ok = false;
    bool widgets_ok = false;
};

class OverlayTracker {
public:
    explicit OverlayTracker(TrackerPort& port);

    // Commands.
    void enable(bool enabled);
    void set_targets(OverlayTargets targets);
    SetHotkeysReply set_hotkeys(std::optional<HotkeyBinding> open, std::optional<HotkeyBinding> widgets);
    void set_open_command(bool open) { set_overlay_open(open, true); }
    void ready();
    void set_content(bool visible);

    // Events of the system.
    void on_foreground(std::optional<WindowId> hint) { attach_overlay(hint, false); }
    void on_location() {
        location_pending_ = false;
        refresh_game_geometry();
    }
    void on_minimise(bool started);
    void on_timer();
    void on_hotkey(int id);

    // The game window the location and minimise watches are about (0 when detached), and the
    // coalescing flag of location changes.
    WindowId hook_game_window() const { return hook_game_window_; }
    bool take_location_slot() {
        if (location_pending_) return false;
        location_pending_ = true;
        return true;
    }

    bool enabled() const { return enabled_; }
    bool attached() const { return attached_target_.has_value(); }
    bool panel_open() const { return panel_open_; }
    bool window_created() const { return window_created_; }
    bool page_ready() const { return page_ready_; }
    bool open_registered() const { return open_registered_; }
    bool widgets_registered() const { return widgets_registered_; }
    const OverlayTargets& targets() const { return targets_; }

private:
    struct Foreground {
        WindowId root = 0;
        std::uint32_t pid = 0;
        std::optional<std::string> exe;
        bool minecraft = false;
    };

    void attach_overlay(std::optional<WindowId> hint, bool from_timer);
    void attach_to(WindowId root, const std::string& key);
    void detach_overlay(bool emit);
    void refresh_game_geometry();
    void publish(bool emit);
    void register_missing_hotkeys();
    void sync_overlay_window(OverlayWindowUpdate seed);
    void set_overlay_open(bool open, bool restore_focus);
    bool create_window();
    void forget_window();

    TrackerPort& port_;
    bool global_watch_ = false;
    std::optional<std::uint32_t> location_pid_;
    std::optional<std::string> attached_target_;
    WindowId game_window_ = 0;
    GameGeometry game_{};
    bool game_is_minecraft_ = false;
    bool game_minimized_ = false;
    std::optional<Foreground> foreground_cache_;
    std::optional<Rect> applied_rect_;
    std::optional<bool> applied_open_;
    bool applied_visible_ = false;
    std::optional<Clock::time_point> ready_wait_since_;
    std::optional<Clock::time_point> create_retry_at_;
    std::optional<Clock::time_point> open_requested_at_;
    OverlayTargets targets_;
    bool timer_ = false;
    WindowId overlay_window_ = 0;
    WindowId marked_game_window_ = 0;
    std::optional<HotkeyBinding> open_hotkey_;
    std::optional<HotkeyBinding> widgets_hotkey_;
    std::uint32_t ready_retries_ = 0;
    bool open_registered_ = false;
    bool widgets_registered_ = false;
    bool enabled_ = false;
    bool content_visible_ = false;
    bool page_ready_ = false;
    bool panel_open_ = false;
    bool window_created_ = false;
    bool vulkan_engaged_ = false;
    WindowId hook_game_window_ = 0;
    bool location_pending_ = false;
};

}  // namespace zarvel::game_overlay
