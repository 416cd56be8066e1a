#include "desktop/src/native_frame/gtk_window_ops.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's type macros would shadow ours.
#undef Status
#undef None
#undef Bool
#endif

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/app.hpp"
#include "shell/facilities/window_gtk.hpp"

namespace zarvel::native_frame {

namespace {

std::string installation_key() {
    return std::string(kFrameProcedure) + ":" + std::to_string(kFrameSubclassId);
}

GtkWindow* as_window(NativeHandle h) {
    return GTK_WINDOW(h.window);
}

int scale_of(GtkWindow* w) {
    return shell::facilities::core::window_scale(w);
}

int to_logical(double physical, int scale) {
    return static_cast<int>(std::lround(physical / scale));
}

GdkMonitor* monitor_of(GtkWindow* w) {
    return shell::facilities::core::monitor_of_window(w);
}

std::optional<Monitor> monitor_record(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    const int s = shell::facilities::core::monitor_scale(monitor);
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
    void* window = app.native_window_handle(label);
    if (!window) return fail("The window has no native handle");
    return NativeHandle{window};
}

namespace {

// --- waiting for the window manager ---
//
// Under a window manager most requests on a managed window are only asked for: GTK sends them on
// its next frame, the window manager decides and answers later (ConfigureNotify, _NET_WM_STATE).
// Each operation below therefore waits, bounded, until the window reports the requested state, by
// pumping the main context (which sends GTK's queued requests and reads the answers). The wait runs
// inside the caller's dispatch, so other ready sources run nested; it is kept to the operation
// that needs it and never blocks longer than kOperationLimit.

constexpr auto kOperationLimit = std::chrono::milliseconds(3000);
// How long one blocking step may sleep when nothing is ready.
constexpr guint kWakeMs = 10;
// Ready sources dispatched in one non-blocking pass at most (a source that is always ready must
// not keep the pass going).
constexpr int kPassDispatches = 200;

using Clock = std::chrono::steady_clock;

// The window is held for as long as the operations exist: a nested dispatch may destroy it.
using WindowRef = std::shared_ptr<GtkWindow>;

WindowRef hold(GtkWindow* w) {
    if (w) g_object_ref(w);
    return WindowRef(w, [](GtkWindow* p) {
        if (p) g_object_unref(p);
    });
}

// Only a shown window is managed: requests on a hidden one take effect at once in GTK.
bool managed(GtkWindow* w) {
    return gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_window(GTK_WIDGET(w));
}

// Whether the window manager in charge of the window's screen acts on this hint. Without a window
// manager nobody answers state requests, sizes are not bounded and nothing is waited for.
bool wm_supports(GtkWindow* w, const char* hint) {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
    if (screen && GDK_IS_X11_SCREEN(screen))
        return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string(hint)) != FALSE;
#else
    (void)w;
    (void)hint;
#endif
    return false;
}

bool wm_running(GtkWindow* w) {
    return wm_supports(w, "_NET_WM_STATE");
}

struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
};

// The outer top-left corner and the client size, in GTK's (logical) pixels.
Frame frame_of(GtkWindow* w) {
    Frame f;
    gtk_window_get_position(w, &f.x, &f.y);
    gtk_window_get_size(w, &f.width, &f.height);
    return f;
}

bool state_has(GtkWindow* w, GdkWindowState bit) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk && (gdk_window_get_state(gdk) & bit) != 0;
}

// Whether the window manager has put the state into the window's _NET_WM_STATE (read from the
// server; GDK does not track every state in its own).
bool wm_state_has(GtkWindow* w, const char* state) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return false;
    GdkAtom type = nullptr;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"), GDK_SELECTION_TYPE_ATOM, 0,
                          64 * 4, FALSE, &type, &format, &length, &data))
        return false;
    // Atom lists arrive as GdkAtoms.
    const GdkAtom wanted = gdk_atom_intern_static_string(state);
    bool found = false;
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    for (gint i = 0; data && i < length / static_cast<gint>(sizeof(GdkAtom)) && !found; ++i)
        found = atoms[i] == wanted;
    g_free(data);
    return found;
}

// Sends what is queued, waits for the display server to have handled it, then dispatches what is
// ready, without blocking.
void pump_pending(GtkWindow* w) {
    if (GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w))) gdk_display_sync(display);
    for (int i = 0; i < kPassDispatches && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
}

gboolean wake(gpointer) {
    return G_SOURCE_REMOVE;
}

// Sleeps until a source is dispatched or kWakeMs have passed (timers, GTK's frame clock and the
// window manager's answers all arrive through the main context).
void block_briefly() {
    GSource* timer = g_timeout_source_new(kWakeMs);
    g_source_set_callback(timer, &wake, nullptr, nullptr);
    g_source_attach(timer, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
}

// Pumps until done() holds or the limit has passed; done() is asked after each pass. A window that
// is not (or no longer) shown is not waited for. One more pass follows success, for the answers the
// window manager sends together with the one that was waited for.
void wait_until(GtkWindow* w, const std::function<bool()>& done) {
    if (!managed(w)) return;
    const auto deadline = Clock::now() + kOperationLimit;
    for (;;) {
        pump_pending(w);
        if (!managed(w)) return;
        if (done()) {
            pump_pending(w);
            return;
        }
        if (Clock::now() >= deadline) return;
        block_briefly();
    }
}

// Queries read the state after what is pending has been processed.
void settle(GtkWindow* w) {
    if (managed(w)) pump_pending(w);
}

// The minimum size the window's size hints carry now (WM_NORMAL_HINTS, device pixels), as the
// window manager reads it; nothing when the hints carry none or cannot be read.
std::optional<std::pair<long, long>> min_size_hint(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gdk) return std::nullopt;
    GdkAtom type = nullptr;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    // WM_SIZE_HINTS: 18 values of 32 bits (the length asked for is in bytes; the values arrive as C
    // longs): flags, x, y, width, height, min width, min height, …
    if (!gdk_property_get(gdk, gdk_atom_intern_static_string("WM_NORMAL_HINTS"), GDK_NONE, 0, 18 * 4, FALSE,
                          &type, &format, &length, &data))
        return std::nullopt;
    std::optional<std::pair<long, long>> out;
    constexpr long kMinSizeFlag = 1L << 4;  // PMinSize
    if (data && format == 32 && length >= static_cast<gint>(7 * sizeof(long))) {
        const auto* v = reinterpret_cast<const long*>(data);
        if (v[0] & kMinSizeFlag) out = std::pair<long, long>{v[5], v[6]};
    }
    g_free(data);
    return out;
}

int logical(double v) {
    return std::max(1, static_cast<int>(std::lround(v)));
}

// Size and position requests: sent, then waited for until the window has them (the window manager
// may refuse or bound them; then the limit ends the wait and the window stays as it decided).
void resize_and_wait(GtkWindow* w, int width, int height) {
    gtk_window_resize(w, width, height);
    wait_until(w, [w, width, height] {
        const Frame f = frame_of(w);
        return f.width == width && f.height == height;
    });
}

// The maximized state asked for; done when the window reports it and its frame has moved from
// where it was (the window manager answers the state and the new geometry separately).
void change_maximized(GtkWindow* w, bool on) {
    if (!managed(w)) {
        on ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
        return;
    }
    settle(w);
    const bool already = state_has(w, GDK_WINDOW_STATE_MAXIMIZED) == on;
    const Frame before = frame_of(w);
    on ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
    if (!wm_supports(w, "_NET_WM_STATE_MAXIMIZED_VERT")) return;
    wait_until(w, [w, on, already, before] {
        return state_has(w, GDK_WINDOW_STATE_MAXIMIZED) == on && (already || frame_of(w) != before);
    });
}

}  // namespace

WindowOps gtk_window_ops(NativeHandle h) {
    WindowRef held = hold(as_window(h));
    WindowOps ops;
    ops.is_maximized = [held]() -> Result<bool> {
        settle(held.get());
        return gtk_window_is_maximized(held.get()) != FALSE;
    };
    ops.maximize = [held]() -> Status {
        change_maximized(held.get(), true);
        return {};
    };
    ops.unmaximize = [held]() -> Status {
        change_maximized(held.get(), false);
        return {};
    };
    ops.inner_size = [held]() -> Result<PhysicalSize> {
        GtkWindow* w = held.get();
        settle(w);
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        const int s = scale_of(w);
        return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * s),
                            static_cast<std::uint32_t>(std::max(height, 0) * s)};
    };
    ops.outer_position = [held]() -> Result<PhysicalPosition> {
        GtkWindow* w = held.get();
        settle(w);
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        const int s = scale_of(w);
        return PhysicalPosition{x * s, y * s};
    };
    ops.set_min_size_logical = [held](double width, double height) -> Status {
        GtkWindow* w = held.get();
        GdkGeometry g{};
        g.min_width = static_cast<int>(std::lround(width));
        g.min_height = static_cast<int>(std::lround(height));
        gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
        // Done when the hints are on the window and, under a window manager, the window has grown
        // to them (it bounds the window on its own schedule, which must not overtake a later resize).
        const bool bounded = wm_running(w);
        const int s = scale_of(w);
        wait_until(w, [w, g, s, bounded] {
            auto hint = min_size_hint(w);
            if (!hint || hint->first != static_cast<long>(g.min_width) * s ||
                hint->second != static_cast<long>(g.min_height) * s)
                return false;
            if (!bounded) return true;
            const Frame f = frame_of(w);
            return f.width >= g.min_width && f.height >= g.min_height;
        });
        return {};
    };
    ops.set_size_logical = [held](double width, double height) -> Status {
        resize_and_wait(held.get(), logical(width), logical(height));
        return {};
    };
    ops.set_size_physical = [held](std::uint32_t width, std::uint32_t height) -> Status {
        GtkWindow* w = held.get();
        const int s = scale_of(w);
        resize_and_wait(w, std::max(1, to_logical(width, s)), std::max(1, to_logical(height, s)));
        return {};
    };
    ops.set_position_physical = [held](std::int32_t x, std::int32_t y) -> Status {
        GtkWindow* w = held.get();
        const int s = scale_of(w);
        const int lx = to_logical(x, s), ly = to_logical(y, s);
        gtk_window_move(w, lx, ly);
        wait_until(w, [w, lx, ly] {
            const Frame f = frame_of(w);
            return f.x == lx && f.y == ly;
        });
        return {};
    };
    ops.current_monitor = [held]() -> Result<std::optional<Monitor>> {
        settle(held.get());
        return monitor_record(monitor_of(held.get()));
    };
    ops.set_always_on_top = [held](bool on) -> Status {
        GtkWindow* w = held.get();
        gtk_window_set_keep_above(w, on);
        if (!wm_supports(w, "_NET_WM_STATE_ABOVE")) return {};
        wait_until(w, [w, on] { return wm_state_has(w, "_NET_WM_STATE_ABOVE") == on; });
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
