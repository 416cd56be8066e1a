#pragma once
// Render visibility of the auxiliary web views: a hidden tray panel (and the "zarvel-overlay" label,
// which no native window carries) is put at the low memory target, and brought back before it is
// shown. On WebKitGTK the low target is the web view taken off screen inside its hidden window:
// WebKit then treats the page as hidden, throttles it and drops its rendering layers; the normal
// target puts the web view back.
#include <chrono>
#include <string>
#include <string_view>

namespace zarvel::shell {
class App;
}

namespace zarvel::render {

inline constexpr std::chrono::seconds kRenderTaskDelay{2};

// "zarvel-tray-panel" and "zarvel-overlay", whole and case-sensitive.
bool is_auxiliary_window(std::string_view label);

// Any thread: the web view's memory target, low or normal, on the main thread (at once when called
// there). Failures (no such window, no web view) are ignored.
void set_memory_usage_target(shell::App& app, const std::string& label, bool low);

// Any thread, auxiliary windows only: hands the step to the main thread; there, a lowering is skipped
// when the window is on screen (or its state cannot be read), as the visibility is read when the step
// runs.
void render_flag(shell::App& app, const std::string& label, bool visible);

// Any thread, auxiliary windows only: render_flag(false) 2 s later (from the asynchronous runtime,
// handed to the main thread). The page-load hook of such a window calls it.
void start_render_task(shell::App& app, const std::string& label);

}  // namespace zarvel::render
