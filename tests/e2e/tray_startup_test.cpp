// The tray icon of zarvel-desktop as a status notifier host meets it: the built test program under
// Xvfb on a private session bus (the test runs under dbus-run-session) with a private HOME. A
// watcher of the test's own takes the item's registration; the test then reads the item and
// activates it as a panel would.
#include <gtest/gtest.h>

#include <thread>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "common/json.hpp"

#include "tests/e2e/program.hpp"
#include "tests/e2e/x_client.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tray/fake_watcher.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

// WebKit's first start is slow on a busy machine; these are ceilings, not speed targets.
constexpr auto kStart = 90s;
constexpr auto kStep = 30s;
constexpr const char* kPanelTitle = "Zarvel quick menu";

Program::Env desktop_env(Program::Env extra = {}) {
    Program::Env env = {{"NO_AT_BRIDGE", "1"}, {"ZARVEL_TEST_PROBE", "1"}};
    if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
}

bool has_display_and_bus() {
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// Whether the probe reported the main window's page as loaded with its bridge.
bool main_page_loaded(Program& program) {
    return eventually(
        [&] {
            auto text = program.stderr_text();
            for (std::size_t at = 0; (at = text.find("[test-probe] {\"window\"", at)) != std::string::npos;) {
                auto end = text.find('\n', at);
                auto json = json::Json::parse(text.substr(at + 13, end - at - 13), nullptr, false);
                if (!json.is_discarded() && json.value("window", "") == "main" &&
                    json.contains("page") && json["page"].value("bridge", false))
                    return true;
                at = end;
            }
            return false;
        },
        kStart);
}

// Ends the program the way the session does and checks that it went cleanly.
void terminate_cleanly(Program& app) {
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(kStep), 0) << app.stderr_text();
    const auto log = app.stderr_text();
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
}

// One property of the item, read as a host reads it.
GVariant* item_property(GDBusConnection* c, const std::string& service, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        c, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

bool activate(GDBusConnection* c, const std::string& service, int x, int y) {
    GVariant* reply = g_dbus_connection_call_sync(
        c, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
        g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
}

TEST(TrayStartup, TheItemRegistersItsActivationTogglesThePanelAndADoubleOneShowsMain) {
    if (!has_display_and_bus()) GTEST_SKIP() << "needs X and a session bus (xvfb-run -a, dbus-run-session)";
    tray_test::FakeWatcher watcher;
    ASSERT_TRUE(watcher.owns_name());
    PrivateHome home;
    // A generous double-click time, so that two activations sent one after the other on a busy
    // machine still count as one double click.
    write_file(home.config_home() / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-double-click-time=2000\n");

    Program app(ZARVEL_DESKTOP_TESTING, desktop_env());
    ASSERT_TRUE(main_page_loaded(app)) << app.stderr_text();
    ASSERT_TRUE(eventually([&] { return !watcher.registered().empty(); }, kStep)) << app.stderr_text();
    const std::string service = watcher.registered().front();

    GDBusConnection* bus = tray_test::private_session();
    ASSERT_NE(bus, nullptr);
    GVariant* id = item_property(bus, service, "Id");
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(g_variant_get_string(id, nullptr), "zarvel-tray");
    g_variant_unref(id);
    GVariant* tooltip = item_property(bus, service, "ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar* title = nullptr;
    g_variant_get_child(tooltip, 2, "&s", &title);
    EXPECT_STREQ(title, "Zarvel");
    g_variant_unref(tooltip);
    // The default window icon, 32 x 32.
    GVariant* pixmaps = item_property(bus, service, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 w = 0, h = 0;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, nullptr);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    g_variant_unref(pixmaps);

    XClient x;
    ASSERT_TRUE(x.ok());
    auto panel_viewable = [&] {
        auto panel = x.find(app.pid(), kPanelTitle);
        return panel && panel->viewable;
    };
    EXPECT_FALSE(panel_viewable());

    // An activation near the bottom right opens the panel right of and above the point (the screen
    // is 1920 x 1080 at scale 1, no window manager: the work area is the whole screen).
    ASSERT_TRUE(activate(bus, service, 1500, 1000));
    ASSERT_TRUE(eventually(panel_viewable, kStep)) << app.stderr_text();
    auto panel = x.find(app.pid(), kPanelTitle);
    ASSERT_TRUE(panel.has_value());
    std::optional<XClient::Geometry> at;
    EXPECT_TRUE(eventually(
        [&] { return (at = x.client_geometry(panel->id)) && at->x == 1500 && at->y == 604; }, kStep))
        << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : std::string("no geometry"));

    // A second one, elsewhere (no double click), hides it again.
    ASSERT_TRUE(activate(bus, service, 300, 900));
    EXPECT_TRUE(eventually([&] { return !panel_viewable(); }, kStep));

    // Escape pressed anywhere hides the shown panel; so does a button press outside it (real key and
    // pointer events through XTEST). Each showing is reached by an activation far from the last one,
    // so that no two count as a double click.
    if (std::system("xdotool version >/dev/null 2>&1") == 0) {
        ASSERT_TRUE(activate(bus, service, 1500, 1000));
        ASSERT_TRUE(eventually(panel_viewable, kStep)) << app.stderr_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watch is set up
        EXPECT_EQ(std::system("xdotool key Escape"), 0);
        EXPECT_TRUE(eventually([&] { return !panel_viewable(); }, kStep)) << "Escape did not hide the panel";

        ASSERT_TRUE(activate(bus, service, 300, 1000));
        ASSERT_TRUE(eventually(panel_viewable, kStep)) << app.stderr_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(std::system("xdotool mousemove 1200 100 click 1"), 0);
        EXPECT_TRUE(eventually([&] { return !panel_viewable(); }, kStep)) << "an outside press did not hide the panel";
    }

    // With main hidden, a double activation brings it back; the panel opened and closed with the
    // two releases and is hidden in the end.
    std::optional<XWindowState> main;
    ASSERT_TRUE(eventually([&] { return (main = x.find(app.pid(), "Zarvel")) && main->viewable; }, kStep));
    x.request_close(main->id);
    ASSERT_TRUE(eventually([&] { return (main = x.find(app.pid(), "Zarvel")) && !main->viewable; }, kStep));
    ASSERT_TRUE(activate(bus, service, 800, 1000));
    ASSERT_TRUE(activate(bus, service, 801, 1001));
    EXPECT_TRUE(eventually([&] { return (main = x.find(app.pid(), "Zarvel")) && main->viewable; }, kStep))
        << "the double activation did not show main";
    EXPECT_TRUE(eventually([&] { return !panel_viewable(); }, kStep));

    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    terminate_cleanly(app);
}

// Without a tray host the icon is simply not shown: the start goes on and main loads.
TEST(TrayStartup, WithoutATrayHostTheStartSucceeds) {
    if (!has_display_and_bus()) GTEST_SKIP() << "needs X and a session bus (xvfb-run -a, dbus-run-session)";
    struct Case {
        const char* name;
        Program::Env env;
    };
    const std::vector<Case> cases = {
        {"a session bus without a watcher", {}},
        {"no session bus at all", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zarvel-no-bus"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateHome home;
        Program app(ZARVEL_DESKTOP_TESTING, desktop_env(c.env));
        ASSERT_TRUE(main_page_loaded(app)) << app.stderr_text();
        EXPECT_TRUE(app.running());
        EXPECT_EQ(app.stderr_text().find("set-up failed"), std::string::npos) << app.stderr_text();
        terminate_cleanly(app);
    }
}

}  // namespace
}  // namespace zarvel::test
