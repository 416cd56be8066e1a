// The tray icon on Linux: a StatusNotifierItem over GDBus, or a GtkStatusIcon on an XEmbed tray.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "platform/tray.hpp"

#include "platform/session_bus.hpp"

namespace zarvel::tray {

namespace {

// Well-known name of the panel's watcher. create_icon takes the StatusNotifierItem path only when
// this name has an owner, and start() watches it so the item is registered again whenever it
// reappears.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Upper bound for each synchronous bus call in this file, so an unresponsive peer stalls the
// caller for at most two seconds per call.
constexpr int kCallTimeoutMs = 2000;

// Introspection data for the exported object. start() registers interfaces[0], so this interface
// must stay the first one in the node. on_property answers the properties and on_method the
// methods. emit() sends the signals without arguments.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null
// error, or one without a message, yields "unknown error".
std::string error_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The item's image as the protocol wants it: ARGB32 in network byte order.
GVariant* pixmap_variant(const std::vector<std::uint8_t>& rgba, int width, int height) {
    // Builds an array holding one (width, height, bytes) entry, or an empty array when rgba is
    // empty; the ToolTip property uses that empty form to send no image. Each pixel is rotated
    // from R,G,B,A to A,R,G,B, so bytes 10,20,30,255 become 255,10,20,30. A trailing partial pixel
    // is not copied and stays zero.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (!rgba.empty()) {
        std::vector<std::uint8_t> argb(rgba.size());
        for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
            argb[i] = rgba[i + 3];
            argb[i + 1] = rgba[i];
            argb[i + 2] = rgba[i + 1];
            argb[i + 3] = rgba[i + 2];
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    }
    return g_variant_builder_end(&list);
}

// Serves the icon as a bus object once start() has run. Property reads are answered from options_
// at the moment the host asks, so the setters only store the value and emit a change signal. The
// destructor undoes start() in reverse: it stops the watch, unregisters the object, then closes
// and drops the connection.
class StatusNotifierIcon final : public Icon {
public:
    explicit StatusNotifierIcon(IconOptions options) : options_(std::move(options)) {}

    // start() sets connection_ before anything else, so a null connection means nothing else was
    // acquired either.
    ~StatusNotifierIcon() override {
        if (!connection_) return;
        if (watch_) g_bus_unwatch_name(watch_);
        if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        if (info_) g_dbus_node_info_unref(info_);
    }

    // Connects, exports the item, takes its name and registers it with the watcher.
    Status start(GDBusConnection* connection) {
        // From here on the icon owns the connection, even when start fails. The destructor closes
        // and unrefs it, which is how create_icon gets rid of a refused item's connection.
        connection_ = connection;
        GError* error = nullptr;
        info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!info_) return fail(error_text(error));
        // Both callbacks receive `this` as user data, so the object must outlive the registration;
        // the destructor ends the registration before the object goes away.
        static const GDBusInterfaceVTable vtable = {
            &StatusNotifierIcon::on_method, &StatusNotifierIcon::on_property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, kItemPath, info_->interfaces[0],
                                                          &vtable, this, nullptr, &error);
        if (!registration_) return fail(error_text(error));

        // The counter keeps names unique within one process. For example, a second icon in process
        // 4242 asks for "...-4242-2".
        static std::atomic<unsigned> counter{0};
        service_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", service_.c_str(), 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return fail(error_text(error));
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        if (code != 1 /* PRIMARY_OWNER */) return fail("The tray item's bus name is taken");
        if (auto r = register_with_watcher(); !r) return r;
        // A watcher that comes back (a restarted panel) gets the item again.
        watch_ =
            g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &StatusNotifierIcon::on_watcher_appeared, nullptr, this, nullptr);
        return {};
    }

    Host host() const override { return Host::status_notifier; }
    std::string service_name() const override { return service_; }

    Status set_tooltip(const std::string& tooltip) override {
        options_.tooltip = tooltip;
        return emit("NewToolTip");
    }
    Status set_image(std::vector<std::uint8_t> rgba, int width, int height) override {
        options_.rgba = std::move(rgba);
        options_.width = width;
        options_.height = height;
        return emit("NewIcon");
    }

private:
    // Sends the service name taken in start() to the watcher. Only success is checked; the reply
    // body is ignored. start() calls this first, and on_watcher_appeared calls it again later.
    Status register_with_watcher() {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(connection_, kWatcherName, kWatcherPath, kWatcherName,
                                        "RegisterStatusNotifierItem", g_variant_new("(s)", service_.c_str()),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply) return fail(error_text(error));
        g_variant_unref(reply);
        return {};
    }

    // A broadcast (null destination) on the item path with no arguments. The host then reads the
    // matching properties again through on_property.
    Status emit(const char* signal) {
        GError* error = nullptr;
        if (!g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal, nullptr,
                                           &error))
            return fail(error_text(error));
        return {};
    }

    // GIO calls this as soon as the watch is set up if the watcher already owns its name, and
    // start() has just registered with it. The flag skips that first call so the item is not
    // registered twice. Every later appearance registers again; a failure there is only logged.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierIcon*>(data);
        if (!self->first_appearance_seen_) {
            self->first_appearance_seen_ = true;  // registered in start() already
            return;
        }
        if (auto r = self->register_with_watcher(); !r)
            diag("tray", "re-registering the tray item failed: " + r.error());
    }

    // Every call is answered at once with an empty reply, including methods with no button such as
    // Scroll. The reply goes out before the click callback runs, so a slow callback does not delay
    // the host.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierIcon*>(data);
        // Activate maps to left, SecondaryActivate to middle, ContextMenu to right.
        std::optional<Button> button;
        if (g_strcmp0(method, "Activate") == 0)
            button = Button::left;
        else if (g_strcmp0(method, "SecondaryActivate") == 0)
            button = Button::middle;
        else if (g_strcmp0(method, "ContextMenu") == 0)
            button = Button::right;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (!button) return;
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        // The callback may drop the icon: nothing of it is touched after the last call.
        auto on_click = self->options_.on_click;
        if (!on_click) return;
        Click click;
        click.kind = ClickKind::release;
        click.button = *button;
        click.x = x;
        click.y = y;
        // Only Activate is tested for a pair. Middle and right clicks leave last_activation_
        // untouched and always come through as a single release.
        const bool twice = *button == Button::left && self->second_activation(x, y);
        if (twice) {
            // As GTK orders a double click: the second press is reported as the double click,
            // then its release.
            Click double_click = click;
            double_click.kind = ClickKind::double_click;
            on_click(double_click);
        }
        on_click(click);
    }

    // Whether this Activate follows the previous one within the double-click time and distance.
    // A host has no double click of its own to send: a double click on the icon reaches us as two
    // activations. Three in a row are a double click and a single one, as with GTK.
    bool second_activation(gint32 x, gint32 y) {
        const gint64 now = g_get_monotonic_time();
        // These are the fallbacks when GTK has no default settings: 400 ms and 5 pixels.
        int time_ms = 400, distance = 5;
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_get(settings, "gtk-double-click-time", &time_ms, "gtk-double-click-distance", &distance,
                         nullptr);
        // With the defaults: an Activate at 0 ms on (10, 10) is stored. One at 300 ms on (13, 8)
        // is within 400 ms and within 5 pixels on each axis, so it counts and the record is
        // cleared. A third at 500 ms finds no record and starts a new pair. Coordinates are
        // widened to 64 bits before subtracting.
        const bool twice = last_activation_ && now - last_activation_->time <= gint64{time_ms} * 1000 &&
                           std::abs(std::int64_t{x} - last_activation_->x) <= distance &&
                           std::abs(std::int64_t{y} - last_activation_->y) <= distance;
        if (twice)
            last_activation_.reset();
        else
            last_activation_ = Activation{now, x, y};
        return twice;
    }

    // Builds each property value fresh from options_ on every read. A name not listed gets null
    // without a GError being set.
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<StatusNotifierIcon*>(data);
        const auto& o = self->options_;
        if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
        if (g_strcmp0(name, "Id") == 0) return g_variant_new_string(o.id.c_str());
        if (g_strcmp0(name, "Title") == 0) return g_variant_new_string(o.title.c_str());
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
        if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "IconName") == 0) return g_variant_new_string("");
        if (g_strcmp0(name, "IconPixmap") == 0) return pixmap_variant(o.rgba, o.width, o.height);
        if (g_strcmp0(name, "ToolTip") == 0)
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant({}, 0, 0), o.tooltip.c_str(), "");
        if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
        if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path("/NO_DBUSMENU");
        return nullptr;
    }

    IconOptions options_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    // A value of 0 means not registered or not watching; the destructor checks both.
    guint registration_ = 0;
    guint watch_ = 0;
    bool first_appearance_seen_ = false;
    std::string service_;
    struct Activation {
        gint64 time;
        gint32 x, y;
    };
    // The last unpaired Activate. It is emptied when a pair completes, so three quick activations
    // give one pair followed by a single.
    std::optional<Activation> last_activation_;
};

// Silences deprecation warnings only around the GtkStatusIcon code below.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// GtkStatusIcon: an XEmbed tray icon. Deprecated in GTK 3 but the only XEmbed client GTK has.
class XEmbedIcon final : public Icon {
public:
    // Needs a GDK display; create_icon builds this class only when gdk_display_get_default returns
    // one. The image is set before the icon is made visible. An empty rgba leaves the icon without
    // an image.
    explicit XEmbedIcon(IconOptions options) : options_(std::move(options)) {
        icon_ = gtk_status_icon_new();
        apply_image();
        gtk_status_icon_set_tooltip_text(icon_, options_.tooltip.c_str());
        gtk_status_icon_set_title(icon_, options_.title.c_str());
        gtk_status_icon_set_name(icon_, options_.id.c_str());
        // Press and release both go to on_button, which tells them apart by event type. GTK's
        // double-click press also arrives through button-press-event.
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(&XEmbedIcon::on_button), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(&XEmbedIcon::on_button), this);
        gtk_status_icon_set_visible(icon_, TRUE);
    }
    ~XEmbedIcon() override {
        // Disconnecting before the unref keeps a later signal from reaching a destroyed XEmbedIcon
        // if icon_ is still referenced elsewhere.
        g_signal_handlers_disconnect_by_data(icon_, this);
        g_object_unref(icon_);
    }

    Host host() const override { return Host::xembed; }
    std::string service_name() const override { return {}; }
    // Changes go straight to GTK and are always reported as success.
    Status set_tooltip(const std::string& tooltip) override {
        options_.tooltip = tooltip;
        gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
        return {};
    }
    Status set_image(std::vector<std::uint8_t> rgba, int width, int height) override {
        options_.rgba = std::move(rgba);
        options_.width = width;
        options_.height = height;
        apply_image();
        return {};
    }

private:
    // Wraps the pixels as an RGBA pixbuf with alpha, 8 bits per sample and rows of width × 4
    // bytes, so the buffer must hold width × height × 4 bytes. An empty buffer keeps whatever
    // image was set before.
    void apply_image() {
        if (options_.rgba.empty()) return;
        GBytes* bytes = g_bytes_new(options_.rgba.data(), options_.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, options_.width,
                                                      options_.height, options_.width * 4);
        g_bytes_unref(bytes);
        gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
        g_object_unref(pixbuf);
    }

    // Returns FALSE, letting GTK handle the event further, when there is no callback, the event
    // type is unknown, or the button is not 1 to 3. Returns TRUE once the click is delivered.
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<XEmbedIcon*>(data);
        if (!self->options_.on_click) return FALSE;
        Click click;
        if (event->type == GDK_BUTTON_PRESS)
            click.kind = ClickKind::press;
        else if (event->type == GDK_BUTTON_RELEASE)
            click.kind = ClickKind::release;
        else if (event->type == GDK_2BUTTON_PRESS)
            click.kind = ClickKind::double_click;
        else
            return FALSE;
        if (event->button == 1)
            click.button = Button::left;
        else if (event->button == 2)
            click.button = Button::middle;
        else if (event->button == 3)
            click.button = Button::right;
        else
            return FALSE;
        GdkScreen* screen = nullptr;
        GdkRectangle area{};
        // Root coordinates are in GDK's logical pixels; multiplying by the window's scale gives
        // device pixels. At scale 2, x_root 300.5 becomes 601. A reported scale below 1 is treated
        // as 1.
        const int scale = event->window ? std::max(1, gdk_window_get_scale_factor(event->window)) : 1;
        click.x = event->x_root * scale;
        click.y = event->y_root * scale;
        // The icon's rectangle is scaled the same way. When GTK cannot report the geometry,
        // click.icon keeps its default.
        if (gtk_status_icon_get_geometry(icon, &screen, &area, nullptr))
            click.icon =
                IconRect{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                         static_cast<std::uint32_t>(area.height * scale)};
        self->options_.on_click(click);
        return TRUE;
    }

    IconOptions options_;
    GtkStatusIcon* icon_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

class NoHostIcon final : public Icon {
public:
    // Used when no tray host is found: every setter succeeds, nothing is shown and no click ever
    // arrives.
    Host host() const override { return Host::none; }
    std::string service_name() const override { return {}; }
    Status set_tooltip(const std::string&) override { return {}; }
    Status set_image(std::vector<std::uint8_t>, int, int) override { return {}; }
};

// A private connection to the session bus, or nothing.
GDBusConnection* session_connection() {
    // Unwraps the result of open_private_session_bus into a connection the caller owns, or null.
    auto bus = platform::open_private_session_bus();
    return bus ? *bus : nullptr;
}

// Asks the bus daemon whether the watcher name has an owner. A failed or timed-out call counts as
// no.
bool watcher_answers(GDBusConnection* c) {
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

Result<std::unique_ptr<Icon>> create_icon(IconOptions options) {
    // The image must match its size exactly; for example, 16 × 16 needs 1024 bytes, and 0 × 0 with
    // empty rgba passes. Negative sizes are rejected before the casts could turn them into huge
    // values.
    if (options.width < 0 || options.height < 0 ||
        options.rgba.size() !=
            static_cast<std::size_t>(options.width) * static_cast<std::size_t>(options.height) * 4)
        return fail("The tray icon's image does not match its size");

    // The order of preference: StatusNotifierItem when a watcher answers on the session bus, then
    // XEmbed when GDK has a display, then an icon that shows nothing. Both fallbacks still return
    // success.
    if (GDBusConnection* c = session_connection()) {
        if (watcher_answers(c)) {
            // options is copied here, not moved, so it is still intact for the XEmbed fallback if
            // start fails. In that case item's destructor closes and drops c when this block ends.
            auto item = std::make_unique<StatusNotifierIcon>(options);
            if (auto started = item->start(c); started)
                return std::unique_ptr<Icon>(std::move(item));
            else
                diag("tray", "the status notifier watcher refused the tray item: " + started.error());
        } else {
            // Without a watcher, the connection is never handed to an icon, so it is closed here.
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
    }
    if (gdk_display_get_default())
        return std::unique_ptr<Icon>(std::make_unique<XEmbedIcon>(std::move(options)));
    diag("tray", "no tray host: the tray icon is not shown");
    return std::unique_ptr<Icon>(std::make_unique<NoHostIcon>());
}

}  // namespace zarvel::tray
