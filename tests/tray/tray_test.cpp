// The tray icon on a private session bus (the test runs under dbus-run-session), with a small
// status notifier watcher of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.hpp"
#include "tests/support/main_loop.hpp"
#include "tests/tray/fake_watcher.hpp"

namespace zarvel::tray {
namespace {

using tray_test::FakeWatcher;
using tray_test::private_session;

// Iterates the default main context until done(), at most 10 s (a hang guard).
template <class F>
bool pump_until(F done) {
    return test::pump_until(done, std::chrono::seconds(10));
}

IconOptions options(std::vector<Click>* clicks) {
    IconOptions o;
    o.id = "test-tray";
    o.title = "Test";
    o.tooltip = "Tip";
    o.width = 2;
    o.height = 1;
    o.rgba = {255, 0, 0, 255, 0, 0, 255, 128};
    o.on_click = [clicks](const Click& c) { clicks->push_back(c); };
    return o;
}

// Calls a method of the item from another connection, without blocking the main context.
void call_item(GDBusConnection* c, const std::string& service, const char* method, GVariant* args,
               bool* done) {
    g_dbus_connection_call(
        c, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            if (r) g_variant_unref(r);
            *static_cast<bool*>(data) = true;
        },
        done);
}

GVariant* get_property(GDBusConnection* c, const std::string& service, const char* name, bool* done,
                       GVariant** out) {
    struct Ctx {
        bool* done;
        GVariant** out;
    };
    auto* ctx = new Ctx{done, out};
    g_dbus_connection_call(
        c, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* ctx = static_cast<Ctx*>(data);
            *ctx->out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            *ctx->done = true;
            delete ctx;
        },
        ctx);
    return nullptr;
}

// The icon registered with a status notifier watcher of the test's own (its clicks collected), and
// a second connection of the test's to call the item from.
struct RegisteredIcon {
    std::optional<FakeWatcher> watcher;
    std::vector<Click> clicks;
    std::unique_ptr<Icon> icon;
    std::string service;
    GDBusConnection* caller = nullptr;

    ~RegisteredIcon() {
        icon.reset();
        if (!caller) return;
        g_dbus_connection_close_sync(caller, nullptr, nullptr);
        g_object_unref(caller);
    }
};

void register_icon(RegisteredIcon& r) {
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    r.watcher.emplace();
    ASSERT_TRUE(r.watcher->owns_name());
    auto icon = create_icon(options(&r.clicks));
    ASSERT_TRUE(icon) << icon.error();
    r.icon = std::move(*icon);
    r.service = r.icon->service_name();
    r.caller = private_session();
    ASSERT_NE(r.caller, nullptr);
}

TEST(TrayIcon, RegistersWithTheWatcherAndReportsClicksWithTheirPosition) {
    RegisteredIcon r;
    ASSERT_NO_FATAL_FAILURE(register_icon(r));
    auto& icon = r.icon;
    auto& clicks = r.clicks;
    const std::string& service = r.service;
    GDBusConnection* caller = r.caller;
    EXPECT_EQ(icon->host(), Host::status_notifier);
    EXPECT_EQ(r.watcher->registered(), std::vector<std::string>{service});

    bool done = false;
    call_item(caller, service, "Activate", g_variant_new("(ii)", 1800, -20), &done);
    ASSERT_TRUE(pump_until([&] { return done; }));
    done = false;
    call_item(caller, service, "SecondaryActivate", g_variant_new("(ii)", 5, 6), &done);
    ASSERT_TRUE(pump_until([&] { return done; }));
    done = false;
    call_item(caller, service, "Scroll", g_variant_new("(is)", 1, "vertical"), &done);
    ASSERT_TRUE(pump_until([&] { return done; }));

    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].kind, ClickKind::release);
    EXPECT_EQ(clicks[0].button, Button::left);
    EXPECT_EQ(clicks[0].x, 1800);
    EXPECT_EQ(clicks[0].y, -20);
    EXPECT_EQ(clicks[1].button, Button::middle);
    EXPECT_EQ(clicks[1].x, 5);
    EXPECT_EQ(clicks[1].y, 6);

    // The tooltip and the image, as the host reads them.
    ASSERT_TRUE(icon->set_tooltip("Zarvel test"));
    GVariant* value = nullptr;
    done = false;
    get_property(caller, service, "ToolTip", &done, &value);
    ASSERT_TRUE(pump_until([&] { return done; }));
    ASSERT_NE(value, nullptr);
    GVariant* inner = nullptr;
    g_variant_get(value, "(v)", &inner);
    const gchar* title = nullptr;
    g_variant_get_child(inner, 2, "&s", &title);
    EXPECT_STREQ(title, "Zarvel test");
    g_variant_unref(inner);
    g_variant_unref(value);

    value = nullptr;
    done = false;
    get_property(caller, service, "IconPixmap", &done, &value);
    ASSERT_TRUE(pump_until([&] { return done; }));
    ASSERT_NE(value, nullptr);
    g_variant_get(value, "(v)", &inner);
    ASSERT_EQ(g_variant_n_children(inner), 1u);
    GVariant* pixmap = g_variant_get_child_value(inner, 0);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get(pixmap, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    // RGBA in, ARGB out.
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + n),
              (std::vector<std::uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));
    g_variant_unref(bytes);
    g_variant_unref(pixmap);
    g_variant_unref(inner);
    g_variant_unref(value);
}

// A host sends a double click on the icon as two activations: the second one at (about) the same
// point becomes a double click before its release; one far away, or a third, stays a single click.
TEST(TrayIcon, TwoActivationsAtOnePointAreADoubleClick) {
    RegisteredIcon r;
    ASSERT_NO_FATAL_FAILURE(register_icon(r));
    ASSERT_EQ(r.icon->host(), Host::status_notifier);
    const auto& clicks = r.clicks;
    const std::string& service = r.service;
    GDBusConnection* caller = r.caller;

    // Sent together, so that both arrive well within the double-click time.
    bool done[4] = {};
    call_item(caller, service, "Activate", g_variant_new("(ii)", 100, 200), &done[0]);
    call_item(caller, service, "Activate", g_variant_new("(ii)", 102, 197), &done[1]);
    call_item(caller, service, "Activate", g_variant_new("(ii)", 102, 197), &done[2]);
    call_item(caller, service, "Activate", g_variant_new("(ii)", 900, 200), &done[3]);
    ASSERT_TRUE(pump_until([&] { return done[0] && done[1] && done[2] && done[3]; }));

    struct Seen {
        ClickKind kind;
        Button button;
        double x, y;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& c : clicks) seen.push_back({c.kind, c.button, c.x, c.y});
    const std::vector<Seen> expected = {
        {ClickKind::release, Button::left, 100, 200},
        {ClickKind::double_click, Button::left, 102, 197},
        {ClickKind::release, Button::left, 102, 197},
        {ClickKind::release, Button::left, 102, 197},  // a third in a row: a single click again
        {ClickKind::release, Button::left, 900, 200},  // too far from the one before
    };
    EXPECT_EQ(seen, expected);
}

TEST(TrayIcon, NoTrayHostIsNotAFailure) {
    std::vector<Click> clicks;
    auto icon = create_icon(options(&clicks));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ((*icon)->host(), Host::none);  // no watcher, and GTK has no display here
    EXPECT_TRUE((*icon)->set_tooltip("still fine"));

    // No session bus at all.
    const std::string saved =
        g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zarvel-no-bus", TRUE);
    auto without_bus = create_icon(options(&clicks));
    g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
    ASSERT_TRUE(without_bus) << without_bus.error();
    EXPECT_EQ((*without_bus)->host(), Host::none);
}

TEST(TrayIcon, RefusesAnImageThatDoesNotMatchItsSize) {
    IconOptions o;
    o.width = 32;
    o.height = 32;
    o.rgba.assign(10, 0);
    EXPECT_FALSE(create_icon(o));
}

}  // namespace
}  // namespace zarvel::tray
