/*
 * Runs the tray icon and the tray panel's show and hide cycle on GTK. create_tray_icon keeps the
 * icon in the App's managed state, and its click callback goes through tray_action to
 * show_tray_panel or the main-window hook. show_tray_panel places and rounds the panel with
 * place_tray_panel and rounded_rect_spans, then keep_tray_panel_topmost starts an input watch
 * whose outside presses and Escape post a hide. A global generation counter, moved on by each
 * showing and each hide_tray_panel, lets callbacks of an older watch recognise that they no longer
 * apply. The single live watch sits in a mutex-guarded PanelDismissal in the managed state.
 */
#include "desktop/src/desktop_tray/tray_icon.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "desktop/src/desktop_tray/panel_region.hpp"
#include "desktop/src/desktop_tray/tray_click.hpp"
#include "desktop/src/lib/tray_state.hpp"
#include "desktop/src/native_frame/gtk_window_ops.hpp"
#include "desktop/src/render/render.hpp"
#include "platform/input_watch.hpp"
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
        // GDK reports geometry in logical units; multiplying by the integer scale factor, at least
        // 1, gives physical pixels. With scale 2, a work area 1920 wide becomes 3840.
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

// Moved on by each showing and each hide_tray_panel; watch callbacks compare it with the value
// captured at start.
std::atomic<std::uint64_t> g_panel_generation{0};

// The dismissal watch of the shown panel, in the managed state (it goes with the App).
struct PanelDismissal {
    std::mutex mutex;
    std::unique_ptr<input_watch::Watch> watch;
};

// Created on first use and stored with app.manage, so later calls find the same mutex and watch.
std::shared_ptr<PanelDismissal> dismissal(shell::App& app) {
    if (auto d = app.state<PanelDismissal>()) return d;
    app.manage(std::make_shared<PanelDismissal>());
    return app.state<PanelDismissal>();
}

void retire_watch(shell::App& app) {
    auto d = dismissal(app);
    std::unique_ptr<input_watch::Watch> old;
    {
        std::lock_guard lock(d->mutex);
        old = std::move(d->watch);
    }
    // Dropped outside the lock: waits for the watch's thread (at most one step).
}

// Half-open and in 64-bit, so x + width cannot overflow for 32-bit inputs.
struct PanelRect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    bool contains(std::int64_t px, std::int64_t py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
};

// The hide a press or Escape asks for: only while the generation is the one the watch started with;
// it moves no generation on.
void dismiss(shell::App& app, std::uint64_t generation) {
    // The generation is checked again when the posted task runs, because a hide or a new showing
    // may happen between the press and the task.
    app.post([&app, generation] {
        if (g_panel_generation.load() != generation) return;
        (void)app.hide_window(kTrayPanel);
        retire_watch(app);
    });
}

// Shows the panel on top without focusing it and starts the watch that hides it again.
void keep_tray_panel_topmost(shell::App& app, GtkWindow* window, PanelRect panel, PanelRect icon) {
    // The value after the increment is this showing's generation; callbacks of any older watch now
    // see a mismatch.
    const std::uint64_t generation = g_panel_generation.fetch_add(1) + 1;
    gtk_window_set_keep_above(window, TRUE);
    // The panel is shown without taking focus, so keyboard focus stays where it was.
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_accept_focus(window, FALSE);
    (void)app.show_window(kTrayPanel);
    shell::App* a = &app;
    input_watch::Handlers handlers;
    handlers.on_press = [a, generation, panel, icon](std::int32_t x, std::int32_t y) {
        if (g_panel_generation.load() != generation) return;
        // A press on the icon is left to the icon's own click, which toggles the panel itself.
        if (!panel.contains(x, y) && !icon.contains(x, y)) dismiss(*a, generation);
    };
    handlers.on_escape = [a, generation] {
        if (g_panel_generation.load() == generation) dismiss(*a, generation);
    };
    auto watch = input_watch::start(std::move(handlers));
    // Without a watch nothing would hide the panel again, so it is hidden at once, unless a newer
    // showing has taken over.
    if (!watch) {
        if (g_panel_generation.load() == generation) (void)app.hide_window(kTrayPanel);
        diag("tray", "Could not install Zarvel tray dismissal handlers");
        return;
    }
    auto d = dismissal(app);
    std::unique_ptr<input_watch::Watch> old;
    {
        std::lock_guard lock(d->mutex);
        // The replaced watch is destroyed at the end of the function, after the lock has been
        // released.
        old = std::exchange(d->watch, std::move(*watch));
    }
}

// Clips the window to the rounded shape, one rectangle per row (in GDK's logical units).
void set_rounded_shape(GtkWindow* window, std::int32_t width, std::int32_t height, std::int32_t corner) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    cairo_region_t* region = cairo_region_create();
    for (const RowSpan& row : rounded_rect_spans(width, height, corner)) {
        // Physical spans are divided by the widget scale into logical units: at scale 2, rows 10
        // and 11 both land on logical row 5 and the union merges them; the width is kept at least
        // 1.
        cairo_rectangle_int_t r{row.x / scale, row.y / scale, std::max(1, row.width / scale), 1};
        cairo_region_union_rectangle(region, &r);
    }
    gtk_widget_shape_combine_region(GTK_WIDGET(window), region);
    cairo_region_destroy(region);
}

bool voice_idle(shell::App& app) {
    auto state = app.state<TrayState>();
    if (!state) return true;
    auto guard = state->state.lock();
    // A missing TrayState also counts as idle, which gives the lower height cap.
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
    // The icon is declared as 32 × 32, so rgba32 must hold 32 * 32 * 4 bytes.
    options.width = 32;
    options.height = 32;
    shell::App* a = &app;
    // The callback holds a raw App pointer; it is stored in the icon, which lives in the App's
    // managed state.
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
            show_tray_panel(app, click.x, click.y, show_main, click.icon);
            break;
        case TrayAction::show_main:
            if (show_main) show_main(app);
            break;
        case TrayAction::none:
            break;
    }
}

std::uint64_t tray_panel_generation() {
    return g_panel_generation.load();
}

void hide_tray_panel(shell::App& app) {
    // Moving the generation on first makes any dismiss task already posted by the old watch do
    // nothing.
    g_panel_generation.fetch_add(1);
    (void)app.hide_window(kTrayPanel);
    retire_watch(app);
    render::render_flag(app, kTrayPanel, false);
}

void on_tray_panel_page_load(shell::App& app, const std::string& label, const std::string&) {
    render::start_render_task(app, label);
}

void show_tray_panel(shell::App& app, double x, double y, const ShowMain& show_main,
                     std::optional<tray::IconRect> icon) {
    // Without a panel window, a click falls back to showing main.
    if (!app.has_window(kTrayPanel)) {
        if (show_main) show_main(app);
        return;
    }
    // A visible panel means this click is the toggle's hide.
    if (auto info = app.window_info(kTrayPanel); info && info->visible) {
        hide_tray_panel(app);
        return;
    }
    auto native = native_frame::find_native_window(app, kTrayPanel);
    // Without a native GTK window the panel is shown without placement, shape or dismissal watch.
    if (!native) {
        render::render_flag(app, kTrayPanel, true);
        (void)app.show_window(kTrayPanel);
        app.emit_to(kTrayPanel, kTrayOpenEvent, nullptr);
        return;
    }
    GtkWindow* window = GTK_WINDOW(native->window);
    PanelRect panel;
    const auto placed = place_tray_panel(x, y, gdk_monitors(), voice_idle(app));
    if (placed) {
        auto ops = native_frame::gtk_window_ops(*native);
        (void)ops.set_position_physical(placed->x, placed->y);
        (void)ops.set_size_physical(static_cast<std::uint32_t>(placed->width),
                                    static_cast<std::uint32_t>(placed->height));
        set_rounded_shape(window, placed->width, placed->height, placed->corner);
        panel = {placed->x, placed->y, placed->width, placed->height};
    } else {
        // Kept where it was: its present rectangle.
        const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
        int px = 0, py = 0, pw = 0, ph = 0;
        gtk_window_get_position(window, &px, &py);
        gtk_window_get_size(window, &pw, &ph);
        panel = {std::int64_t{px} * s, std::int64_t{py} * s, std::int64_t{pw} * s, std::int64_t{ph} * s};
    }
    // The icon's rectangle, in physical pixels as the tray facility reports it (none: an empty one).
    PanelRect icon_rect;
    // Without an icon rectangle the empty one contains no point, so only presses inside the panel
    // keep it open.
    if (icon) icon_rect = {icon->x, icon->y, icon->width, icon->height};
    render::render_flag(app, kTrayPanel, true);
    keep_tray_panel_topmost(app, window, panel, icon_rect);
    app.emit_to(kTrayPanel, kTrayOpenEvent, nullptr);
}

}  // namespace zarvel::desktop_tray
