#pragma once
// The main window's own frame (borderless, the page edge to edge on a whole monitor) and the voice
// pop-out (the main window shrunk into a small always-on-top window in the monitor's top-right
// corner, and back). Both are plain sequences over a record of window operations, so that the
// order of the steps and every failure can be checked without a display; gtk_window_ops.hpp holds
// the GTK/X11 operations.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/poison.hpp"
#include "common/result.hpp"

namespace zarvel::native_frame {

inline constexpr const char* kMainWindow = "main";

inline constexpr const char* kNotMainFrame = "Only the main window owns a caption";
inline constexpr const char* kFrameInstallFailed = "Could not initialize the fullscreen window frame";
inline constexpr const char* kFrameRequestDropped = "The window frame request ended without an answer";
inline constexpr const char* kNotMainPopout = "Only the main window pops out";
inline constexpr const char* kPopoutBusy = "busy";

// The installation's identity: at most one installation per window for this pair.
inline constexpr const char* kFrameProcedure = "native_frame_subclass";
inline constexpr std::uintptr_t kFrameSubclassId = 0x5A4653;

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

// A rectangle in physical pixels.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Rect&) const = default;
};

// A monitor: its whole rectangle (not the work area) in physical pixels and its scale factor.
struct Monitor {
    Rect bounds;
    double scale = 1.0;
};

// The operations on one window. Each completes before it returns; a failure is the shell's text.
struct WindowOps {
    std::function<Result<bool>()> is_maximized;
    std::function<Status()> maximize;
    std::function<Status()> unmaximize;
    std::function<Result<PhysicalSize>()> inner_size;
    std::function<Result<PhysicalPosition>()> outer_position;
    std::function<Status(double width, double height)> set_min_size_logical;
    std::function<Status(double width, double height)> set_size_logical;
    std::function<Status(std::uint32_t width, std::uint32_t height)> set_size_physical;
    std::function<Status(std::int32_t x, std::int32_t y)> set_position_physical;
    // The monitor nearest to the window, or nothing.
    std::function<Result<std::optional<Monitor>>()> current_monitor;
    std::function<Status(bool on)> set_always_on_top;
};

// --- the main window frame ---

// The raw native window, as the shell hands it out.
struct NativeHandle {
    void* window = nullptr;
};

struct FrameOps {
    std::function<Result<NativeHandle>()> native_handle;
    // Runs work on the main thread later. Work that is dropped unrun counts as a closed channel.
    std::function<Status(std::function<void()> work)> post_to_main;
    // Main thread: installs the frame procedure keyed by (kFrameProcedure, kFrameSubclassId); a
    // second installation updates the first.
    std::function<Status(NativeHandle)> install_frame;
    std::function<Status(bool on)> set_decorations;
};

// The frame command: for `main` only, installs the frame procedure on the main thread and then
// turns the decorations off. done gets the outcome exactly once (on the main thread, or at once
// when the sequence ends before posting).
void install_app_frame(const std::string& label, FrameOps ops, std::function<void(Status)> done);

// The frame procedure's one decision: whether the client area becomes the whole window. Only a
// window without caption, menu, sizing border and boxes (has_frame_styles false) whose proposed
// rectangle equals its monitor's whole rectangle exactly; no monitor means the default layout.
bool client_fills_window(bool has_frame_styles, const Rect& proposed, const std::optional<Rect>& monitor);

// --- the voice pop-out ---

struct PopoutGeometry {
    PhysicalSize inner_size;
    PhysicalPosition outer_position;
    bool was_maximized = false;
    bool operator==(const PopoutGeometry&) const = default;
};

using PopoutSlot = Poisonable<std::optional<PopoutGeometry>>;

// The process-wide slot.
PopoutSlot& saved_popout_geometry();

inline constexpr double kPopoutMinWidth = 280, kPopoutMinHeight = 220;
inline constexpr double kPopoutWidth = 380, kPopoutHeight = 300;
inline constexpr double kNormalMinWidth = 800, kNormalMinHeight = 520;

// The pop-out's outer top-left corner on a monitor.
PhysicalPosition popout_position(const Monitor& monitor);

// The pop-out command on the calling window `label`: enter (true) or leave (false). The slot's lock
// is held for the whole call.
Status voice_popout(const std::string& label, bool enter, const WindowOps& ops, PopoutSlot& slot);

// v truncated toward zero and saturated to signed 32 bits (NaN gives 0).
std::int32_t trunc_i32(double v);

}  // namespace zarvel::native_frame
