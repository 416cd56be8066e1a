// The window facility: what pages may read of a window and the few things they may do to it. Each
// operation takes an optional "label" (the window acted on; the calling window when absent).
// Sizes and positions are in physical pixels: GTK's logical pixels times the scale factor.
//
// On the GTK backend the operations read and drive the GtkWindow. Without a display (the headless
// backend) they answer from what the shell records of the window, and the rest fail with one sentence.
#include <gtk/gtk.h>

#include <cctype>

#include "common/text.hpp"
#include "shell/facilities/core_common.hpp"
#include "shell/facilities/window_gtk.hpp"

namespace zarvel::shell::facilities::core {

namespace {

using Json = json::Json;

// One operation: the app, the window's label, its GtkWindow (nullptr without a display) and the
// call's arguments.
using WindowBody = std::function<Result<Json>(App&, const std::string&, GtkWindow*, const Args&)>;

// "label" is always the first key. On the GTK backend a label without a native window fails here;
// headless calls reach the body with a null window.
Operation window_operation(WindowBody body, std::vector<std::string> keys = {}) {
    keys.insert(keys.begin(), "label");
    return [body, keys = std::move(keys)](App& app, const InvokeCall& call) -> Result<Json> {
        auto args = Args::read(Wording::core, call, keys);
        if (!args) return fail(args.error());
        auto label = target_window(app, call, *args);
        if (!label) return fail(label.error());
        GtkWindow* window = nullptr;
        if (app.backend_kind() == BackendKind::gtk) {
            window = static_cast<GtkWindow*>(app.native_window_handle(*label));
            if (!window) return fail(no_window(*label));
        }
        return body(app, *label, window, *args);
    };
}

// An operation that needs the GtkWindow.
Operation gtk_operation(std::function<Result<Json>(GtkWindow*, const Args&)> body,
                        std::vector<std::string> keys = {}) {
    // A null window means the headless backend, so these operations fail there with the
    // needs-display sentence.
    return window_operation(
        [body](App&, const std::string&, GtkWindow* w, const Args& args) -> Result<Json> {
            if (!w) return fail(needs_display(args.operation()));
            return body(w, args);
        },
        std::move(keys));
}

// A yes-or-no question about the GtkWindow.
Operation gtk_flag(gboolean (*ask)(GtkWindow*)) {
    // Converts the gboolean to a JSON boolean.
    return gtk_operation([ask](GtkWindow* w, const Args&) -> Result<Json> { return ask(w) != FALSE; });
}

// An answer from the shell's own record of the window (both backends).
Operation recorded(std::function<Json(const WindowInfo&)> pick) {
    // Needs no GtkWindow, so it works under both backends; a label without a record fails.
    return window_operation(
        [pick](App& app, const std::string& label, GtkWindow*, const Args&) -> Result<Json> {
            auto info = app.window_info(label);
            if (!info) return fail(no_window(label));
            return pick(*info);
        });
}

// An action the shell does for both backends.
Operation shell_action(Status (App::*act)(const std::string&)) {
    // Calls the App member for the label and answers null, or passes on the App's failure.
    return window_operation(
        [act](App& app, const std::string& label, GtkWindow*, const Args&) -> Result<Json> {
            if (auto ok = (app.*act)(label); !ok) return fail(ok.error());
            return nullptr;
        });
}

Json position_json(int x, int y) {
    return Json{{"x", x}, {"y", y}};
}
Json size_json(int width, int height) {
    // Negative sizes are clamped to 0; position_json passes its values through unchanged.
    return Json{{"width", std::max(width, 0)}, {"height", std::max(height, 0)}};
}

// The window's frame (decorations included) in logical pixels, or its own place and size while it
// has no native window yet.
GdkRectangle outer_rect(GtkWindow* w) {
    GdkRectangle r{};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
        // Frame extents include the decorations, in root-window coordinates.
        gdk_window_get_frame_extents(gdk, &r);
        return r;
    }
    gtk_window_get_position(w, &r.x, &r.y);
    gtk_window_get_size(w, &r.width, &r.height);
    return r;
}

GdkWindowState state_of(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A window without a GdkWindow reports an empty state, so the fullscreen and always-on-top
    // queries answer false.
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

void toggle_maximized(GtkWindow* w) {
    if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
    else
        gtk_window_maximize(w);
}

// Answers "dark" when the dark-theme preference is set or the theme name contains "dark" in any
// case ("Adwaita-Dark" matches); otherwise "light".
std::string theme_of(GtkWindow* w) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    // Without settings both values keep their defaults and the answer is "light".
    if (settings)
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                     nullptr);
    const std::string theme = ascii_lower(name ? name : "");
    // The text was already copied into theme, so the GLib string can be freed here.
    g_free(name);
    return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

// The monitors of the window's display, as physical-pixel records; without a display nothing.
Operation monitor_operation(std::function<Result<Json>(GdkDisplay*, GtkWindow*, const Args&)> body,
                            std::vector<std::string> keys = {}) {
    // Needs both the GtkWindow and its display; either one missing fails with the needs-display
    // sentence.
    return gtk_operation(
        [body](GtkWindow* w, const Args& args) -> Result<Json> {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
            if (!display) return fail(needs_display(args.operation()));
            return body(display, w, args);
        },
        std::move(keys));
}

}  // namespace

Status register_window_facility(App& app) {
    return register_all(
        app, "window",
        {
            // --- queries ---
            {"list", window_operation([](App& a, const std::string&, GtkWindow*,
                                         const Args&) -> Result<Json> { return a.window_labels(); })},
            {"scale_factor",
             gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> { return window_scale(w); })},
            {"inner_position", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 int x = 0, y = 0;
                 // Once realized, the client area's origin comes from the GdkWindow; before that,
                 // the window's own position is used.
                 if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
                     gdk_window_get_origin(gdk, &x, &y);
                 else
                     gtk_window_get_position(w, &x, &y);
                 const int s = window_scale(w);
                 return position_json(x * s, y * s);
             })},
            {"outer_position", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 const GdkRectangle r = outer_rect(w);
                 const int s = window_scale(w);
                 return position_json(r.x * s, r.y * s);
             })},
            {"inner_size", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 int width = 0, height = 0;
                 // The client size, without the frame, unlike outer_size.
                 gtk_window_get_size(w, &width, &height);
                 const int s = window_scale(w);
                 return size_json(width * s, height * s);
             })},
            {"outer_size", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 const GdkRectangle r = outer_rect(w);
                 const int s = window_scale(w);
                 return size_json(r.width * s, r.height * s);
             })},
            {"is_fullscreen", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 // Read from the GdkWindow state, so an unrealized window answers false.
                 return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
             })},
            {"is_minimized", recorded([](const WindowInfo& i) { return Json(i.minimized); })},
            {"is_maximized", gtk_flag(&gtk_window_is_maximized)},
            {"is_focused", recorded([](const WindowInfo& i) { return Json(i.focused); })},
            {"is_decorated", gtk_flag(&gtk_window_get_decorated)},
            {"is_resizable", gtk_flag(&gtk_window_get_resizable)},
            // GTK has no maximize switch of its own: a window that can be resized can be maximized.
            {"is_maximizable", gtk_flag(&gtk_window_get_resizable)},
            // Every top-level window can be minimized by the window manager.
            {"is_minimizable", gtk_operation([](GtkWindow*, const Args&) -> Result<Json> { return true; })},
            {"is_closable", gtk_flag(&gtk_window_get_deletable)},
            {"is_visible", recorded([](const WindowInfo& i) { return Json(i.visible); })},
            {"is_enabled", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 // An insensitive window counts as disabled.
                 return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE;
             })},
            {"is_always_on_top", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0;
             })},
            {"title", recorded([](const WindowInfo& i) { return Json(i.title); })},
            {"theme", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> { return theme_of(w); })},
            {"current_monitor", monitor_operation([](GdkDisplay*, GtkWindow* w, const Args&) -> Result<Json> {
                 return monitor_json(monitor_of_window(w));
             })},
            {"primary_monitor", monitor_operation([](GdkDisplay* d, GtkWindow*, const Args&) -> Result<Json> {
                 GdkMonitor* primary = gdk_display_get_primary_monitor(d);
                 // Falls back to the first monitor when the display names no primary.
                 if (!primary && gdk_display_get_n_monitors(d) > 0) primary = gdk_display_get_monitor(d, 0);
                 return monitor_json(primary);
             })},
            {"monitor_from_point", monitor_operation(
                                       [](GdkDisplay* d, GtkWindow*, const Args& args) -> Result<Json> {
                                           // x and y are a physical point and must fit in 32 bits.
                                           auto x = args.i32("x");
                                           if (!x) return fail(x.error());
                                           auto y = args.i32("y");
                                           if (!y) return fail(y.error());
                                           return monitor_json(monitor_at_physical_point(d, *x, *y));
                                       },
                                       {"x", "y"})},
            {"available_monitors",
             monitor_operation([](GdkDisplay* d, GtkWindow*, const Args&) -> Result<Json> {
                 Json all = Json::array();
                 // One record for each monitor of the window's display, in the display's order.
                 for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
                     all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
                 return all;
             })},
            {"cursor_position",
             monitor_operation([](GdkDisplay* d, GtkWindow*, const Args& args) -> Result<Json> {
                 GdkSeat* seat = gdk_display_get_default_seat(d);
                 GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                 // A display without a default seat or pointer fails rather than reporting a
                 // position.
                 if (!pointer) return fail("The operation " + args.operation() + " finds no pointer");
                 int x = 0, y = 0;
                 gdk_device_get_position(pointer, nullptr, &x, &y);
                 // The pointer position is scaled by the monitor under it: (100, 50) on a scale-2
                 // monitor gives (200, 100).
                 const int s = monitor_scale(gdk_display_get_monitor_at_point(d, x, y));
                 return position_json(x * s, y * s);
             })},
            // Names of mobile activities and scenes: this platform has none.
            {"activity_name", window_operation([](App&, const std::string&, GtkWindow*,
                                                  const Args&) -> Result<Json> { return nullptr; })},
            {"scene_identifier", window_operation([](App&, const std::string&, GtkWindow*,
                                                     const Args&) -> Result<Json> { return nullptr; })},

            // --- actions ---
            // The caption's double click: only a resizable window changes.
            {"internal_toggle_maximize", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 // Unlike toggle_maximize, this leaves a non-resizable window as it is.
                 if (gtk_window_get_resizable(w)) toggle_maximized(w);
                 return nullptr;
             })},
            {"toggle_maximize", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 // Toggles whether or not the window is resizable.
                 toggle_maximized(w);
                 return nullptr;
             })},
            {"maximize", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 gtk_window_maximize(w);
                 return nullptr;
             })},
            {"unmaximize", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 gtk_window_unmaximize(w);
                 return nullptr;
             })},
            {"minimize", shell_action(&App::minimize_window)},
            {"set_fullscreen", gtk_operation(
                                   [](GtkWindow* w, const Args& args) -> Result<Json> {
                                       // "value" is a required boolean.
                                       auto on = args.boolean("value");
                                       if (!on) return fail(on.error());
                                       if (*on)
                                           gtk_window_fullscreen(w);
                                       else
                                           gtk_window_unfullscreen(w);
                                       return nullptr;
                                   },
                                   {"value"})},
            {"start_dragging", gtk_operation([](GtkWindow* w, const Args&) -> Result<Json> {
                 // An unrealized or hidden window fails before the pointer is read.
                 GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                 if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(w)))
                     return fail("A hidden window cannot be dragged");
                 GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
                 GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                 if (!pointer) return fail("The window cannot be dragged without a pointer");
                 int x = 0, y = 0;
                 gdk_device_get_position(pointer, nullptr, &x, &y);
                 // Starts the window manager's move with button 1 from where the pointer is now.
                 gdk_window_begin_move_drag_for_device(gdk, pointer, 1, x, y, GDK_CURRENT_TIME);
                 return nullptr;
             })},
            {"hide", shell_action(&App::hide_window)},
            // As if the user closed it: the program's close hook may keep it open.
            {"close", shell_action(&App::close_window)},
        });
}

}  // namespace zarvel::shell::facilities::core
