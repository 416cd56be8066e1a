// The menu and tray operations on the GTK shell under Xvfb (and a private session bus): a window menu
// bar that keeps the window findable by its label, item activations and accelerators that reach the
// page as "menu-event", and tray icons made, changed and removed.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "shell/app.hpp"
#include "shell/image.hpp"
#include "tests/support/main_loop.hpp"
#include "tests/support/gtk_app.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::shell {
namespace {

using Json = json::Json;

// Iterates the default main context until done(), at most 20 s (a hang guard).
template <class F>
bool pump_until(F done) {
    return test::pump_until(done, std::chrono::seconds(20));
}

void pump_idle() {
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

std::vector<GtkWidget*> children(GtkWidget* w) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

GtkLabel* label_in(GtkWidget* w) {
    if (GTK_IS_LABEL(w)) return GTK_LABEL(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    for (GtkWidget* c : children(w))
        if (GtkLabel* l = label_in(c)) return l;
    return nullptr;
}

struct Event {
    std::string name;
    std::string target;
    Json payload;
};

TEST(MenuTrayGtk, WindowMenuBarActivationsAndTrayIcons) {
    if (!test::has_display()) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    test::GtkTestHome home;
    auto built = AppBuilder().build(
        test::one_page_settings("test.menu.tray.gtk", "<!doctype html><title>m</title><p>menu</p>"));
    ASSERT_TRUE(built) << built.error();
    App& app = **built;
    std::vector<Event> events;
    app.set_event_observer(
        [&](const std::string& e, const std::optional<std::string>& target, const Json& payload) {
            events.push_back({e, target.value_or(""), payload});
        });
    WindowDefinition def;
    def.label = "main";
    ASSERT_TRUE(app.create_window(def));
    auto* window = static_cast<GtkWindow*>(app.native_window_handle("main"));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));

    auto call = [&](const std::string& op, Json args) -> InvokeReply {
        std::optional<InvokeReply> got;
        app.invoke("main", op, std::move(args), [&](InvokeReply r) { got = std::move(r); });
        EXPECT_TRUE(got);
        return got ? *got : InvokeReply{InvokeError{"no answer"}};
    };
    auto ok = [&](const std::string& op, Json args) -> Json {
        auto r = call(op, args);
        if (auto* e = std::get_if<InvokeError>(&r)) {
            ADD_FAILURE() << op << ": " << e->message;
            return nullptr;
        }
        return std::get<Json>(r);
    };

    const Json menu =
        ok("menu|create",
           {{"kind", "Menu"},
            {"items",
             {{{"kind", "Submenu"},
               {"text", "&File"},
               {"items",
                {{{"kind", "MenuItem"}, {"id", "open"}, {"text", "Open"}, {"accelerator", "Ctrl+O"}},
                 {{"kind", "Check"}, {"id", "wrap"}, {"text", "Wrap"}}}}}}}});
    EXPECT_EQ(ok("menu|set_as_window_menu", {{"rid", menu["rid"]}}), nullptr);

    // The window's child is now a box under the label mark that the shell's other code looks for,
    // holding the menu bar above the web view.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_TRUE(GTK_IS_BOX(box));
    EXPECT_STREQ(static_cast<const char*>(g_object_get_data(G_OBJECT(box), "zarvel-window-label")), "main");
    auto parts = children(box);
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(GTK_IS_MENU_BAR(parts[0]));
    EXPECT_EQ(parts[1], view);
    EXPECT_TRUE(gtk_widget_get_visible(parts[0]));
    auto top = children(parts[0]);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_STREQ(gtk_label_get_text(label_in(top[0])), "File");
    GtkWidget* file = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[0]));
    ASSERT_NE(file, nullptr);
    auto items = children(file);
    ASSERT_EQ(items.size(), 2u);

    // A click and the accelerator each send {id} to the window.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
    pump_idle();
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_o, GDK_CONTROL_MASK));
    pump_idle();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "menu-event");
        EXPECT_EQ(e.target, "main");
        EXPECT_EQ(e.payload, (Json{{"id", "open"}}));
    }
    events.clear();

    // Changes of the records reach the widgets; setting a check item is no click of the user's.
    const Json open =
        ok("menu|get", {{"rid", ok("menu|items", {{"rid", menu["rid"]}})[0]["rid"]}, {"id", "open"}});
    const Json wrap =
        ok("menu|get", {{"rid", ok("menu|items", {{"rid", menu["rid"]}})[0]["rid"]}, {"id", "wrap"}});
    ok("menu|set_text", {{"rid", open["rid"]}, {"text", "Open _Recent"}});
    EXPECT_STREQ(gtk_label_get_text(label_in(items[0])), "Open _Recent");
    ok("menu|set_enabled", {{"rid", open["rid"]}, {"enabled", false}});
    EXPECT_FALSE(gtk_widget_get_sensitive(items[0]));
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_o, GDK_CONTROL_MASK));
    ok("menu|set_checked", {{"rid", wrap["rid"]}, {"checked", true}});
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[1])));
    pump_idle();
    EXPECT_TRUE(events.empty());
    gtk_menu_item_activate(GTK_MENU_ITEM(items[1]));  // the user unchecks it
    pump_idle();
    EXPECT_EQ(ok("menu|is_checked", {{"rid", wrap["rid"]}}), false);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (Json{{"id", "wrap"}}));
    events.clear();

    // Items added later appear; a second window menu replaces the bar and keeps one box.
    const auto file_rid = ok("menu|items", {{"rid", menu["rid"]}})[0]["rid"];
    ok("menu|append", {{"rid", file_rid}, {"items", {{{"kind", "Predefined"}, {"item", "Separator"}}}}});
    EXPECT_EQ(children(file).size(), 3u);
    const Json other =
        ok("menu|create", {{"kind", "Menu"}, {"items", {{{"kind", "MenuItem"}, {"text", "Only"}}}}});
    ok("menu|set_as_window_menu", {{"rid", other["rid"]}});
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(window)), box);
    parts = children(box);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_STREQ(gtk_label_get_text(label_in(children(parts[0])[0])), "Only");

    // The application menu goes to framed windows without a menu of their own: not to a panel.
    WindowDefinition framed, panel;
    framed.label = "framed";
    panel.label = "panel";
    panel.decorations = false;
    ASSERT_TRUE(app.create_window(framed));
    ASSERT_TRUE(app.create_window(panel));
    ok("menu|set_as_app_menu", {{"rid", menu["rid"]}});
    auto bar_of = [&](const char* label) -> GtkWidget* {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(app.native_window_handle(label)));
        return GTK_IS_BOX(child) ? children(child)[0] : nullptr;
    };
    ASSERT_NE(bar_of("framed"), nullptr);
    EXPECT_STREQ(gtk_label_get_text(label_in(children(bar_of("framed"))[0])), "File");
    EXPECT_EQ(bar_of("panel"), nullptr);
    EXPECT_STREQ(gtk_label_get_text(label_in(children(bar_of("main"))[0])), "Only");

    // A context menu over the window: its items report like the bar's, and it goes once closed.
    EXPECT_EQ(ok("menu|popup", {{"rid", menu["rid"]}, {"at", {{"x", 20}, {"y", 30}}}}), nullptr);
    pump_idle();
    GList* attached = gtk_menu_get_for_attach_widget(GTK_WIDGET(window));
    ASSERT_EQ(g_list_length(attached), 1u);
    GtkWidget* popup = GTK_WIDGET(attached->data);
    EXPECT_TRUE(gtk_widget_get_visible(popup));
    auto popup_items = children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(popup)[0])));
    ASSERT_EQ(popup_items.size(), 3u);
    gtk_menu_item_activate(GTK_MENU_ITEM(popup_items[1]));
    pump_idle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (Json{{"id", "wrap"}}));
    EXPECT_EQ(ok("menu|is_checked", {{"rid", wrap["rid"]}}), true);
    events.clear();
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(popup));
    pump_idle();
    EXPECT_EQ(gtk_menu_get_for_attach_widget(GTK_WIDGET(window)), nullptr);

    // Tray icons on the private bus (no tray host here: the icon is made all the same).
    std::vector<std::uint8_t> px(16 * 16 * 4, 180);
    const auto image = app.resources().add(std::make_shared<Image>(Image{16, 16, px}));
    const Json tray =
        ok("tray|create", {{"id", "t"}, {"tooltip", "Zarvel"}, {"icon", image}, {"menu", menu["rid"]}});
    EXPECT_EQ(tray["id"], "t");
    EXPECT_EQ(ok("tray|set_tooltip", {{"rid", tray["rid"]}, {"tooltip", "Zarvel 2"}}), nullptr);
    EXPECT_EQ(ok("tray|set_title", {{"rid", tray["rid"]}, {"title", "Zarvel"}}), nullptr);
    EXPECT_EQ(ok("tray|set_visible", {{"rid", tray["rid"]}, {"visible", false}}), nullptr);
    EXPECT_EQ(ok("tray|set_visible", {{"rid", tray["rid"]}, {"visible", true}}), nullptr);
    EXPECT_EQ(ok("tray|set_icon", {{"rid", tray["rid"]}, {"icon", nullptr}}), nullptr);
    pump_idle();
    EXPECT_EQ(ok("tray|remove_by_id", {{"id", "t"}}), true);
    pump_idle();
}

}  // namespace
}  // namespace zarvel::shell
