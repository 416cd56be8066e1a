/*
 * Turns GDK monitor and window geometry, which GDK gives in logical units, into physical pixels by
 * multiplying it by an integer scale factor that is never below 1, and builds JSON monitor records
 * from it. Finding a monitor by a physical point scales each monitor's rectangle the same way
 * before testing the point.
 */
#include "shell/facilities/window_gtk.hpp"

namespace zarvel::shell::facilities::core {

namespace {

using Json = json::Json;

// Every coordinate is scaled: a 1280x720 area at (1920,0) on a scale-2 monitor becomes 2560x1440
// at (3840,0).
Json rect_json(const GdkRectangle& r, int scale) {
    return Json{{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
                {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
}

}  // namespace

int window_scale(GtkWindow* window) {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return s > 0 ? s : 1;
}

int monitor_scale(GdkMonitor* monitor) {
    const int s = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return s > 0 ? s : 1;
}

GdkMonitor* monitor_of_window(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (!display) return nullptr;
    // A realized window is matched by its GdkWindow; before that, by its top-left position.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
        return gdk_display_get_monitor_at_window(display, gdk);
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return gdk_display_get_monitor_at_point(display, x, y);
}

GdkMonitor* monitor_at_physical_point(GdkDisplay* display, int x, int y) {
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle r{};
        gdk_monitor_get_geometry(monitor, &r);
        // The scale as long, and the width and height added as long, keep the scaled bounds from
        // overflowing int; the right and bottom edges are exclusive.
        const long s = monitor_scale(monitor);
        if (x >= r.x * s && x < (r.x + static_cast<long>(r.width)) * s && y >= r.y * s &&
            y < (r.y + static_cast<long>(r.height)) * s)
            return monitor;
    }
    return nullptr;
}

Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    const int s = monitor_scale(monitor);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    Json out = rect_json(geometry, s);
    out["name"] = model ? Json(model) : Json(nullptr);
    out["workArea"] = rect_json(work, s);
    out["scaleFactor"] = s;
    return out;
}

}  // namespace zarvel::shell::facilities::core
