/*
 * Decides which web views may drop to the low memory target and applies the change on the main
 * thread. start_render_task waits on a runtime timer and then posts render_flag to the main
 * thread. render_flag posts again and lowers the window only when it is hidden at that moment.
 */
#include "desktop/src/render/render.hpp"

#include <memory>

#include "common/asio.hpp"
#include "common/runtime_asio.hpp"
#include "shell/app.hpp"

namespace zarvel::render {

bool is_auxiliary_window(std::string_view label) {
    return label == "zarvel-tray-panel" || label == "zarvel-overlay";
}

void set_memory_usage_target(shell::App& app, const std::string& label, bool low) {
    // The result of set_web_view_visible is discarded, so a missing window or web view is ignored.
    auto step = [&app, label, low] { (void)app.set_web_view_visible(label, !low); };
    if (app.on_main_thread())
        step();
    else
        app.post(step);
}

void render_flag(shell::App& app, const std::string& label, bool visible) {
    if (!is_auxiliary_window(label)) return;
    app.post([&app, label, visible] {
        if (!visible) {
            const auto info = app.window_info(label);
            if (!info || info->visible) return;  // a window on screen is never lowered
        }
        set_memory_usage_target(app, label, !visible);
    });
}

void start_render_task(shell::App& app, const std::string& label) {
    if (!is_auxiliary_window(label)) return;
    // The handler's copy of the shared_ptr keeps the timer alive until the wait ends; a cancelled
    // or failed wait posts nothing.
    auto timer = std::make_shared<asio::steady_timer>(runtime::io(), kRenderTaskDelay);
    shell::App* a = &app;
    timer->async_wait([timer, a, label](const std::error_code& error) {
        if (error) return;
        a->post([a, label] { render_flag(*a, label, false); });
    });
}

}  // namespace zarvel::render
