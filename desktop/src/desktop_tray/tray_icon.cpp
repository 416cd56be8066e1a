#include "desktop/src/desktop_tray/tray_icon.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "common/log.hpp"
#include "desktop/src/desktop_tray/tray_click.hpp"
#include "desktop/src/lib/tray_state.hpp"
#include "desktop/src/native_frame/gtk_window_ops.hpp"
#include "shell/app.hpp"

namespace zarvel::desktop_tray {

namespace {

// The monitors as GDK has them, in physical pixels.
std::vector<MonitorArea> gdk_monitors() {
    std::vector<MonitorArea> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        const int s = std::max(1, gdk_monitor_get_scale_factor(m));
        GdkRectangle b{}, w{};
        gdk_monitor_get_geometry(m, &b);
        gdk_monitor_get_workarea(m, &w);
        out.push_back({{b.x * s, b.y * s, b.width * s, b.height * s},
                       {w.x * s, w.y * s, w.width * s, w.height * s},
                       static_cast<double>(s)});
    }
    return out;
}

bool voice_idle(shell::App& app) {
    auto state = app.state<TrayState>();
    if (!state) return true;
    auto guard = state->state.lock();
    return !guard || (*guard)->voice == "idle";  // a poisoned lock counts as idle
}

}  // namespace

Status create_tray_icon(shell::App& app, std::span<const std::uint8_t> rgba32, ShowMain show_main) {
    if (rgba32.empty()) return fail("default window icon");
    tray::IconOptions options;
    options.id = kTrayIconId;
    options.title = kTrayTooltip;
    options.tooltip = kTrayTooltip;
    options.rgba.assign(rgba32.begin(), rgba32.end());
    options.width = 32;
    options.height = 32;
    shell::App* a = &app;
    options.on_click = [a, show_main](const tray::Click& click) {
        handle_tray_icon_event(*a, click, show_main);
    };
    auto icon = tray::create_icon(std::move(options));
    if (!icon) return fail(icon.error());
    app.manage(std::make_shared<TrayIconHolder>(TrayIconHolder{std::move(*icon)}));
    return {};
}

void handle_tray_icon_event(shell::App& app, const tray::Click& click, const ShowMain& show_main) {
    switch (tray_action(click)) {
        case TrayAction::toggle_panel:
            show_tray_panel(app, click.x, click.y, show_main);
            break;
        case TrayAction::show_main:
            if (show_main) show_main(app);
            break;
        case TrayAction::none:
            break;
    }
}

void show_tray_panel(shell::App& app, double x, double y, const ShowMain& show_main) {
    if (!app.has_window(kTrayPanel)) {
        if (show_main) show_main(app);
        return;
    }
    if (auto info = app.window_info(kTrayPanel); info && info->visible) {
        (void)app.hide_window(kTrayPanel);
        return;
    }
    auto native = native_frame::find_native_window(app, kTrayPanel);
    if (native) {
        if (auto placed = place_tray_panel(x, y, gdk_monitors(), voice_idle(app))) {
            auto ops = native_frame::gtk_window_ops(*native);
            (void)ops.set_position_physical(placed->x, placed->y);
            (void)ops.set_size_physical(static_cast<std::uint32_t>(placed->width),
                                        static_cast<std::uint32_t>(placed->height));
        }
        // Shown on top without taking the focus from the current window.
        gtk_window_set_keep_above(GTK_WINDOW(native->window), TRUE);
        gtk_window_set_focus_on_map(GTK_WINDOW(native->window), FALSE);
    }
    (void)app.show_window(kTrayPanel);
    app.emit_to(kTrayPanel, kTrayOpenEvent, nullptr);
}

}  // namespace zarvel::desktop_tray
