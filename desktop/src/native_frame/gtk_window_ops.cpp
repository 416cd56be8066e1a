#include "desktop/src/native_frame/gtk_window_ops.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <string>

#include "shell/app.hpp"

namespace zarvel::native_frame {

namespace {

// The shell marks each window's web view with its label.
constexpr const char* kShellLabelKey = "zarvel-window-label";

std::string installation_key() {
    return std::string(kFrameProcedure) + ":" + std::to_string(kFrameSubclassId);
}

GtkWindow* as_window(NativeHandle h) {
    return GTK_WINDOW(h.window);
}

int scale_of(GtkWindow* w) {
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return s > 0 ? s : 1;
}

int to_logical(double physical, int scale) {
    return static_cast<int>(std::lround(physical / scale));
}

GdkMonitor* monitor_of(GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    if (!display) return nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)))
        return gdk_display_get_monitor_at_window(display, gdk);
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return gdk_display_get_monitor_at_point(display, x, y);
}

std::optional<Monitor> monitor_record(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    const int s = gdk_monitor_get_scale_factor(monitor) > 0 ? gdk_monitor_get_scale_factor(monitor) : 1;
    return Monitor{{r.x * s, r.y * s, r.width * s, r.height * s}, static_cast<double>(s)};
}

// The frame procedure: whenever the borderless window is laid out over a whole monitor, the whole
// window is client area (no frame extents are reserved for shadows or borders); otherwise the
// window keeps the layout GTK and the window manager give it.
gboolean frame_procedure(GtkWidget* widget, GdkEvent*, gpointer) {
    GtkWindow* w = GTK_WINDOW(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return FALSE;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int s = scale_of(w);
    std::optional<Rect> monitor;
    if (auto m = monitor_record(monitor_of(w))) monitor = m->bounds;
    const Rect proposed{frame.x * s, frame.y * s, frame.width * s, frame.height * s};
    if (client_fills_window(gtk_window_get_decorated(w), proposed, monitor))
        gdk_window_set_shadow_width(gdk, 0, 0, 0, 0);
    return FALSE;  // the default handling runs in every case
}

struct Installation {
    GtkWidget* window;
    gulong configure_handler;
};

void remove_installation(gpointer data) {
    auto* inst = static_cast<Installation*>(data);
    if (g_signal_handler_is_connected(inst->window, inst->configure_handler))
        g_signal_handler_disconnect(inst->window, inst->configure_handler);
    delete inst;
}

void on_window_destroy(GtkWidget* widget, gpointer) {
    g_object_set_data(G_OBJECT(widget), installation_key().c_str(), nullptr);
}

}  // namespace

Result<NativeHandle> find_native_window(shell::App& app, const std::string& label) {
    if (!app.has_window(label)) return fail("There is no window labelled \"" + label + "\"");
    if (app.backend_kind() != shell::BackendKind::gtk) return fail("The window has no native handle");
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l && !found; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        if (!child) continue;
        auto* mark = static_cast<const char*>(g_object_get_data(G_OBJECT(child), kShellLabelKey));
        if (mark && label == mark) found = w;
    }
    g_list_free(all);
    if (!found) return fail("The window has no native handle");
    return NativeHandle{found};
}

WindowOps gtk_window_ops(NativeHandle h) {
    GtkWindow* w = as_window(h);
    WindowOps ops;
    ops.is_maximized = [w]() -> Result<bool> { return gtk_window_is_maximized(w) != FALSE; };
    ops.maximize = [w]() -> Status {
        gtk_window_maximize(w);
        return {};
    };
    ops.unmaximize = [w]() -> Status {
        gtk_window_unmaximize(w);
        return {};
    };
    ops.inner_size = [w]() -> Result<PhysicalSize> {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        const int s = scale_of(w);
        return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * s),
                            static_cast<std::uint32_t>(std::max(height, 0) * s)};
    };
    ops.outer_position = [w]() -> Result<PhysicalPosition> {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        const int s = scale_of(w);
        return PhysicalPosition{x * s, y * s};
    };
    ops.set_min_size_logical = [w](double width, double height) -> Status {
        GdkGeometry g{};
        g.min_width = static_cast<int>(std::lround(width));
        g.min_height = static_cast<int>(std::lround(height));
        gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
        return {};
    };
    ops.set_size_logical = [w](double width, double height) -> Status {
        gtk_window_resize(w, std::max(1, static_cast<int>(std::lround(width))),
                          std::max(1, static_cast<int>(std::lround(height))));
        return {};
    };
    ops.set_size_physical = [w](std::uint32_t width, std::uint32_t height) -> Status {
        const int s = scale_of(w);
        gtk_window_resize(w, std::max(1, to_logical(width, s)), std::max(1, to_logical(height, s)));
        return {};
    };
    ops.set_position_physical = [w](std::int32_t x, std::int32_t y) -> Status {
        const int s = scale_of(w);
        gtk_window_move(w, to_logical(x, s), to_logical(y, s));
        return {};
    };
    ops.current_monitor = [w]() -> Result<std::optional<Monitor>> { return monitor_record(monitor_of(w)); };
    ops.set_always_on_top = [w](bool on) -> Status {
        gtk_window_set_keep_above(w, on);
        return {};
    };
    return ops;
}

Status install_gtk_frame(NativeHandle h) {
    if (!h.window || !GTK_IS_WINDOW(h.window)) return fail(kFrameInstallFailed);
    GtkWidget* widget = GTK_WIDGET(h.window);
    const std::string key = installation_key();
    // Installed already: the installation stays as it is (one per window).
    if (g_object_get_data(G_OBJECT(widget), key.c_str())) return {};
    auto* inst = new Installation{widget, 0};
    inst->configure_handler =
        g_signal_connect(widget, "configure-event", G_CALLBACK(frame_procedure), nullptr);
    if (inst->configure_handler == 0) {
        delete inst;
        return fail(kFrameInstallFailed);
    }
    g_object_set_data_full(G_OBJECT(widget), key.c_str(), inst, &remove_installation);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    // The procedure also sees the current layout at once.
    if (gtk_widget_get_realized(widget)) frame_procedure(widget, nullptr, nullptr);
    return {};
}

int gtk_frame_installations(NativeHandle h) {
    if (!h.window) return 0;
    auto* fn = reinterpret_cast<gpointer>(&frame_procedure);
    const guint n =
        g_signal_handlers_block_matched(h.window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
    g_signal_handlers_unblock_matched(h.window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
    return static_cast<int>(n);
}

Status set_gtk_decorations(NativeHandle h, bool on) {
    if (!h.window || !GTK_IS_WINDOW(h.window)) return fail("The window has no native handle");
    gtk_window_set_decorated(as_window(h), on);
    return {};
}

}  // namespace zarvel::native_frame
