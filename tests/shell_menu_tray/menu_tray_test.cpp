// The menu and tray operations on the headless backend: the records pages build, and the refusals.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <variant>

#include "shell/app.hpp"
#include "shell/facilities/menu_model.hpp"
#include "shell/image.hpp"

namespace zarvel::shell {
namespace {

using Json = json::Json;

// Each test gets a fresh headless app with a window labelled "main", the window every invoke is
// sent to.
struct MenuTray : ::testing::Test {
    std::unique_ptr<App> app;

    void SetUp() override {
        AppSettings settings;
        settings.identifier = "test.menu.tray";
        auto built = AppBuilder().build(std::move(settings), BackendKind::headless);
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        WindowDefinition main;
        main.label = "main";
        ASSERT_TRUE(app->create_window(main));
    }

    // The reply arrives through a callback; the helpers rely on it running before invoke returns,
    // so an unset reply counts as a failure and is replaced by a "no answer" error.
    InvokeReply call(const std::string& op, InvokePayload args) {
        std::optional<InvokeReply> got;
        app->invoke("main", op, std::move(args), [&](InvokeReply r) { got = std::move(r); });
        EXPECT_TRUE(got) << op << " did not answer";
        return got ? *got : InvokeReply{InvokeError{"no answer"}};
    }
    // ok expects success and hands back the JSON value, recording a failure and answering null
    // otherwise; error is its mirror, answering the message or an empty string after recording an
    // unexpected success.
    Json ok(const std::string& op, Json args = Json::object()) {
        auto r = call(op, args);
        if (auto* e = std::get_if<InvokeError>(&r)) {
            ADD_FAILURE() << op << " " << args.dump() << ": " << e->message;
            return nullptr;
        }
        return std::get<Json>(r);
    }
    std::string error(const std::string& op, Json args = Json::object()) {
        auto r = call(op, args);
        if (auto* e = std::get_if<InvokeError>(&r)) return e->message;
        ADD_FAILURE() << op << " " << args.dump() << " succeeded with " << std::get<Json>(r).dump();
        return {};
    }
    // make answers the resource number ("rid") of the created node, which later operations use to
    // name it.
    std::uint32_t make(Json spec) { return ok("menu|create", std::move(spec))["rid"].get<std::uint32_t>(); }
    // The ids of a menu's items, in order.
    std::vector<std::string> ids(std::uint32_t menu) {
        std::vector<std::string> out;
        for (const auto& item : ok("menu|items", {{"rid", menu}})) out.push_back(item["id"]);
        return out;
    }
    // The pixel buffer holds 4 bytes per pixel, e.g. 2×2 gives 16 bytes, all 200; the answer is
    // the resource number that "icon" arguments take.
    std::uint32_t image(std::uint32_t w, std::uint32_t h) {
        return app->resources().add(
            std::make_shared<Image>(Image{w, h, std::vector<std::uint8_t>(w * h * 4, 200)}));
    }
};

TEST_F(MenuTray, BuildsAndEditsMenus) {
    const auto menu = make({{"kind", "Menu"},
                            {"id", "root"},
                            {"items",
                             {{{"kind", "MenuItem"}, {"id", "a"}, {"text", "&Alpha"}},
                              {{"kind", "Check"}, {"id", "b"}, {"text", "Beta"}, {"checked", true}}}}});
    // An item made on its own can be passed by number in "items" of another create.
    const auto c = make({{"kind", "MenuItem"}, {"id", "c"}, {"text", "Gamma"}});
    const auto sub = make({{"kind", "Submenu"}, {"id", "s"}, {"text", "More"}, {"items", {c}}});
    EXPECT_EQ(ids(menu), (std::vector<std::string>{"a", "b"}));

    // "items" accepts a single number as well as an array.
    ok("menu|append", {{"rid", menu}, {"items", sub}});
    ok("menu|prepend",
       {{"rid", menu}, {"items", {{{"kind", "Predefined"}, {"item", "Separator"}, {"id", "sep"}}}}});
    // After the append and prepend the menu is sep, a, b, s; inserting at position 2 puts c before
    // b, and position 6 is refused because the menu now holds only five items.
    ok("menu|insert", {{"rid", menu}, {"items", {c}}, {"position", 2}});
    EXPECT_EQ(ids(menu), (std::vector<std::string>{"sep", "a", "c", "b", "s"}));
    EXPECT_EQ(error("menu|insert", {{"rid", menu}, {"items", {c}}, {"position", 6}}),
              "The position is past the end of the menu");

    // get finds direct items by id and answers null for others; items of a submenu are its own.
    EXPECT_EQ(ok("menu|get", {{"rid", menu}, {"id", "b"}})["kind"], "Check");
    // c stays in sub while also placed in menu, so one item can sit in two menus; the get on sub
    // below still finds it.
    EXPECT_EQ(ok("menu|get", {{"rid", menu}, {"id", "nope"}}), nullptr);
    EXPECT_EQ(ok("menu|get", {{"rid", sub}, {"id", "c"}})["rid"], c);

    // Removal is by resource number; removing c a second time is refused because it is no longer
    // there.
    ok("menu|remove", {{"rid", menu}, {"item", c}});
    EXPECT_EQ(ids(menu), (std::vector<std::string>{"sep", "a", "b", "s"}));
    EXPECT_EQ(error("menu|remove", {{"rid", menu}, {"item", c}}), "The item is not in this menu");
    // remove_at answers the removed item's record, and null when the position is out of range,
    // without an error.
    EXPECT_EQ(ok("menu|remove_at", {{"rid", menu}, {"position", 0}})["id"], "sep");
    EXPECT_EQ(ok("menu|remove_at", {{"rid", menu}, {"position", 9}}), nullptr);
    EXPECT_EQ(ids(menu), (std::vector<std::string>{"a", "b", "s"}));

    // An item the page let go keeps its place and gets a new number when listed again.
    const Json a = ok("menu|items", {{"rid", menu}})[0];
    app->resources().close(a["rid"].get<std::uint32_t>());
    const Json again = ok("menu|items", {{"rid", menu}})[0];
    EXPECT_EQ(again["id"], "a");
    EXPECT_NE(again["rid"], a["rid"]);
    EXPECT_EQ(ok("menu|text", {{"rid", again["rid"]}}), "&Alpha");

    // No menu inside itself, no menu as an item.
    const auto inner = make({{"kind", "Submenu"}, {"text", "Inner"}});
    ok("menu|append", {{"rid", sub}, {"items", inner}});
    EXPECT_EQ(error("menu|append", {{"rid", inner}, {"items", sub}}),
              "A submenu cannot be put inside itself");
    EXPECT_EQ(error("menu|append", {{"rid", inner}, {"items", inner}}),
              "A submenu cannot be put inside itself");
    // A top-level Menu is never accepted as an item, even in a submenu.
    EXPECT_EQ(error("menu|append", {{"rid", sub}, {"items", menu}}),
              "A menu cannot be an item of another menu; use a submenu");

    // The default menu: File, Edit, View, Window.
    const auto def = ok("menu|create_default")["rid"].get<std::uint32_t>();
    std::vector<std::string> texts;
    for (const auto& item : ok("menu|items", {{"rid", def}}))
        texts.push_back(ok("menu|text", {{"rid", item["rid"]}}));
    EXPECT_EQ(texts, (std::vector<std::string>{"&File", "&Edit", "&View", "&Window"}));
}

// One node of each kind, so the refusal table can pair every operation with kinds it does not
// accept.
TEST_F(MenuTray, ItemStateByKind) {
    const auto item =
        make({{"kind", "MenuItem"}, {"text", "Item"}, {"enabled", false}, {"accelerator", "Ctrl+K"}});
    const auto check = make({{"kind", "Check"}, {"text", "Check"}});
    const auto icon = make({{"kind", "Icon"}, {"text", "Icon"}, {"icon", image(2, 2)}});
    const auto sub = make({{"kind", "Submenu"}, {"text", "Sub"}});
    const auto copy = make({{"kind", "Predefined"}, {"item", "Copy"}});
    const auto sep = make({{"kind", "Predefined"}, {"item", "Separator"}});
    const auto menu = make({{"kind", "Menu"}});

    EXPECT_EQ(ok("menu|is_enabled", {{"rid", item}}), false);
    ok("menu|set_enabled", {{"rid", item}, {"enabled", true}});
    EXPECT_EQ(ok("menu|is_enabled", {{"rid", item}}), true);
    ok("menu|set_text", {{"rid", sub}, {"text", "Renamed"}});
    EXPECT_EQ(ok("menu|text", {{"rid", sub}}), "Renamed");
    // A predefined item gets its text from the shell, with a mnemonic marker.
    EXPECT_EQ(ok("menu|text", {{"rid", copy}}), "&Copy");
    EXPECT_EQ(ok("menu|is_checked", {{"rid", check}}), false);
    ok("menu|set_checked", {{"rid", check}, {"checked", true}});
    EXPECT_EQ(ok("menu|is_checked", {{"rid", check}}), true);
    // The CmdOrCtrl spelling is accepted by the setter, and null clears an accelerator or an icon.
    ok("menu|set_accelerator", {{"rid", check}, {"accelerator", "CmdOrCtrl+Shift+F5"}});
    ok("menu|set_accelerator", {{"rid", item}, {"accelerator", nullptr}});
    ok("menu|set_icon", {{"rid", icon}, {"icon", nullptr}});
    ok("menu|set_icon", {{"rid", icon}, {"icon", image(1, 1)}});

    struct Refusal {
        const char* op;
        std::uint32_t rid;
        Json extra;
        const char* error;
    };
    // Each row pairs an operation with a node of the wrong kind or a bad argument, and the loop
    // below checks its exact message.
    const Refusal refusals[] = {
        {"menu|is_checked", item, {}, "menu|is_checked needs a check item"},
        {"menu|set_checked", icon, {{"checked", true}}, "menu|set_checked needs a check item"},
        {"menu|set_icon", item, {{"icon", nullptr}}, "menu|set_icon needs an icon item"},
        {"menu|set_accelerator",
         sub,
         {{"accelerator", "Ctrl+A"}},
         "menu|set_accelerator needs a menu item, a check item or an icon item"},
        {"menu|set_accelerator",
         copy,
         {{"accelerator", "Ctrl+A"}},
         "menu|set_accelerator needs a menu item, a check item or an icon item"},
        {"menu|text", sep, {}, "menu|text needs a menu item with a text"},
        {"menu|text", menu, {}, "menu|text needs a menu item with a text"},
        {"menu|is_enabled", menu, {}, "menu|is_enabled needs a menu item"},
        {"menu|append", item, {{"items", Json::array()}}, "menu|append needs a menu or a submenu"},
        {"menu|set_accelerator", item, {{"accelerator", "Ctrl+"}}, "\"Ctrl+\" is not a keyboard accelerator"},
        {"menu|set_icon", icon, {{"icon", 99999u}}, "There is no image with that number"},
        {"menu|set_enabled",
         item,
         {{"enabled", "yes"}},
         "The argument \"enabled\" of menu|set_enabled must be true or false"},
        {"menu|set_text", item, {}, "menu|set_text needs the argument \"text\""},
        {"menu|set_text", item, {{"text", "x"}, {"label", "y"}}, "menu|set_text does not take \"label\""},
    };
    for (const auto& r : refusals) {
        // Rows written with {} hold no object, so an empty object is used before the rid is added.
        Json args = r.extra.is_object() ? r.extra : Json::object();
        args["rid"] = r.rid;
        // The trace names the operation and arguments of a failing row.
        SCOPED_TRACE(std::string(r.op) + " " + args.dump());
        EXPECT_EQ(error(r.op, args), r.error);
    }
}

TEST_F(MenuTray, RefusesBadDescriptionsAndArguments) {
    const auto item = make({{"kind", "MenuItem"}, {"text", "x"}});
    struct Case {
        const char* op;
        Json args;
        std::string error;
    };
    // The rows cover description errors of menu|create, lookups of numbers that name nothing or
    // the wrong kind of resource, and tray argument errors; a menu item number given as a tray
    // menu is refused as no menu.
    const Case cases[] = {
        {"menu|create", Json::object(), "menu|create needs the argument \"kind\""},
        {"menu|create",
         {{"kind", "Radio"}},
         "The argument \"kind\" of menu|create must be one of Menu, MenuItem, Check, Icon, Submenu and "
         "Predefined"},
        {"menu|create",
         {{"kind", "MenuItem"}, {"checked", true}},
         "menu|create does not take \"checked\" for a MenuItem"},
        {"menu|create", {{"kind", "Menu"}, {"text", "x"}}, "menu|create does not take \"text\" for a Menu"},
        {"menu|create", {{"kind", "Check"}, {"colour", 1}}, "menu|create does not take \"colour\""},
        {"menu|create",
         {{"kind", "MenuItem"}, {"text", 5}},
         "The argument \"text\" of menu|create must be a text"},
        {"menu|create", {{"kind", "Predefined"}}, "menu|create needs the argument \"item\""},
        {"menu|create",
         {{"kind", "Predefined"}, {"item", "Paste"}, {"enabled", true}},
         "menu|create does not take \"enabled\" for a Predefined"},
        {"menu|create",
         {{"kind", "Predefined"}, {"item", "Explode"}},
         "The argument \"item\" of menu|create must be the name of a predefined item such as \"Copy\""},
        {"menu|create",
         {{"kind", "Predefined"}, {"item", "Separator"}, {"text", "x"}},
         "A separator has no text"},
        {"menu|create",
         {{"kind", "Menu"}, {"items", {{{"kind", "Menu"}}}}},
         "A menu cannot be an item of another menu; use a submenu"},
        {"menu|create",
         {{"kind", "Menu"}, {"items", {"x"}}},
         "The argument \"items\" of menu|create must be menu item numbers or item descriptions"},
        {"menu|create",
         {{"kind", "Menu"}, {"items", {424242}}},
         "There is no menu item with the number 424242"},
        {"menu|items", {{"rid", -1}}, "The argument \"rid\" of menu|items must be a resource number"},
        {"menu|items", {{"rid", 424242}}, "There is no menu or menu item with the number 424242"},
        {"menu|items", Json::object(), "menu|items needs the argument \"rid\""},
        {"menu|remove_at", {{"rid", item}, {"position", 0}}, "menu|remove_at needs a menu or a submenu"},
        {"menu|set_as_window_menu", {{"rid", item}}, "menu|set_as_window_menu needs a menu or a submenu"},
        {"tray|create", {{"tooltip", 3}}, "The argument \"tooltip\" of tray|create must be a text"},
        {"tray|create", {{"menu", item}}, "There is no menu with the number " + std::to_string(item)},
        {"tray|create",
         {{"icon", "icon.png"}},
         "The image must be given by the number of an image made before"},
        {"tray|set_visible",
         {{"rid", item}, {"visible", true}},
         "There is no tray icon with the number " + std::to_string(item)},
        {"tray|get_by_id", {{"id", 1}}, "The argument \"id\" of tray|get_by_id must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
        EXPECT_EQ(error(c.op, c.args), c.error);
    }
    // A refused call lets go of the items it made in place; the numbers the page holds stay.
    const auto kept = make({{"kind", "MenuItem"}, {"text", "kept"}});
    error("menu|append", {{"rid", make({{"kind", "Menu"}})},
                          {"items", {kept, {{"kind", "MenuItem"}, {"text", "made"}}, "bad"}}});
    // after being k+3 shows numbers are handed out in sequence and the released k+2 is not given
    // out again.
    const auto after = make({{"kind", "MenuItem"}});
    ASSERT_EQ(after, kept + 3);
    // The item made in place is gone after the refusal, while the page's own item k still
    // resolves.
    EXPECT_EQ(app->resources().get<facilities::MenuNode>(kept + 2), nullptr);
    EXPECT_NE(app->resources().get<facilities::MenuNode>(kept), nullptr);

    // A raw body is no argument object.
    auto raw = call("menu|create", Bytes{1, 2});
    ASSERT_TRUE(std::holds_alternative<InvokeError>(raw));
    EXPECT_EQ(std::get<InvokeError>(raw).message, "menu|create takes JSON arguments");
}

// Without a display the window and app menus are accepted and recorded, but popups are refused.
TEST_F(MenuTray, WindowMenusAndPopupsWithoutADisplay) {
    const auto menu = make({{"kind", "Menu"}, {"items", {{{"kind", "MenuItem"}, {"text", "x"}}}}});
    EXPECT_EQ(ok("menu|set_as_window_menu", {{"rid", menu}}), nullptr);
    EXPECT_EQ(ok("menu|set_as_app_menu", {{"rid", menu}}), nullptr);
    EXPECT_EQ(error("menu|set_as_window_menu", {{"rid", menu}, {"label", "ghost"}}),
              "There is no window labelled \"ghost\"");
    EXPECT_EQ(error("menu|popup", {{"rid", menu}}), "Menus cannot pop up without a display");
    // A malformed point is reported as an argument error rather than the display error, so the
    // point is checked first.
    EXPECT_EQ(error("menu|popup", {{"rid", menu}, {"at", {{"x", 1}}}}),
              "The argument \"at\" of menu|popup must be a point {x, y}");
    // Menus that only another desktop has are accepted and change nothing.
    EXPECT_EQ(ok("menu|set_as_macos_window_menu", {{"rid", menu}}), nullptr);
    EXPECT_EQ(ok("menu|set_as_macos_help_menu", {{"rid", menu}}), nullptr);
}

TEST_F(MenuTray, TrayRecordsById) {
    const auto menu = make({{"kind", "Menu"}});
    const Json made = ok("tray|create", {{"id", "main-tray"},
                                         {"tooltip", "Zarvel"},
                                         {"menu", menu},
                                         {"icon", image(4, 4)},
                                         {"showMenuOnLeftClick", false}});
    EXPECT_EQ(made["id"], "main-tray");
    const auto rid = made["rid"].get<std::uint32_t>();
    // Tray ids are unique: a second create with the same id is refused.
    EXPECT_EQ(error("tray|create", {{"id", "main-tray"}}),
              "There is a tray icon with the id \"main-tray\" already");
    EXPECT_EQ(ok("tray|get_by_id", {{"id", "main-tray"}})["rid"], rid);
    // An unknown id answers null, not an error.
    EXPECT_EQ(ok("tray|get_by_id", {{"id", "other"}}), nullptr);

    // Every setter takes its value, and null where the value may be cleared.
    const std::pair<const char*, Json> setters[] = {
        {"tray|set_tooltip", {{"tooltip", "New"}}},
        {"tray|set_tooltip", {{"tooltip", nullptr}}},
        {"tray|set_title", {{"title", "Zarvel"}}},
        {"tray|set_icon", {{"icon", image(2, 2)}}},
        {"tray|set_icon", {{"icon", nullptr}}},
        {"tray|set_menu", {{"menu", nullptr}}},
        {"tray|set_visible", {{"visible", false}}},
        {"tray|set_visible", {{"visible", true}}},
        {"tray|set_temp_dir_path", {{"path", "/tmp"}}},
        {"tray|set_icon_as_template", {{"asTemplate", true}}},
        {"tray|set_icon_with_template", {{"icon", image(1, 1)}, {"asTemplate", false}}},
        {"tray|set_show_menu_on_left_click", {{"onLeft", true}}},
    };
    // The binding copies each pair, so args can take the rid without touching the const table.
    for (auto [op, args] : setters) {
        args["rid"] = rid;
        SCOPED_TRACE(std::string(op) + " " + args.dump());
        EXPECT_EQ(ok(op, args), nullptr);
    }
    // Setters refuse a missing required argument and any argument they do not take.
    EXPECT_EQ(error("tray|set_visible", {{"rid", rid}}), "tray|set_visible needs the argument \"visible\"");
    EXPECT_EQ(error("tray|set_tooltip", {{"rid", rid}, {"title", "x"}}),
              "tray|set_tooltip does not take \"title\"");

    // Ids are made when the page gives none, and never collide with a given one.
    const Json second = ok("tray|create");
    EXPECT_NE(second["id"], "main-tray");
    EXPECT_NE(second["rid"], rid);

    // remove_by_id answers whether an icon was removed: true the first time, false after; the old
    // number then names nothing.
    EXPECT_EQ(ok("tray|remove_by_id", {{"id", "main-tray"}}), true);
    EXPECT_EQ(ok("tray|remove_by_id", {{"id", "main-tray"}}), false);
    EXPECT_EQ(ok("tray|get_by_id", {{"id", "main-tray"}}), nullptr);
    EXPECT_EQ(error("tray|set_tooltip", {{"rid", rid}, {"tooltip", "x"}}),
              "There is no tray icon with the number " + std::to_string(rid));
    // The id is free again.
    EXPECT_EQ(ok("tray|create", {{"id", "main-tray"}})["id"], "main-tray");
}

// parse_accelerator answers a keyval and modifier mask, or an error naming the text.
TEST(MenuAccelerator, ReadsModifiersAndOneKey) {
    using facilities::parse_accelerator;
    struct Case {
        const char* text;
        unsigned keyval;  // 0: refused
        unsigned modifiers;
    };
    // CmdOrCtrl in any letter case maps to Control, Alt to MOD1; in "Ctrl++" the final "+" is the
    // key. Refused rows include an empty text, modifiers only, two keys, an unknown modifier, F25
    // and "Ctrl++A".
    const Case cases[] = {
        {"Ctrl+Q", GDK_KEY_q, GDK_CONTROL_MASK},
        {"CmdOrCtrl+Shift+K", GDK_KEY_k, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"commandorcontrol+alt+F12", GDK_KEY_F12, GDK_CONTROL_MASK | GDK_MOD1_MASK},
        {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
        {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"Escape", GDK_KEY_Escape, 0},
        {"Alt+PageDown", GDK_KEY_Page_Down, GDK_MOD1_MASK},
        {"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
        {"", 0, 0},
        {"Ctrl+", 0, 0},
        {"Ctrl+Shift", 0, 0},
        {"Ctrl+A+B", 0, 0},
        {"Ctrl+F25", 0, 0},
        {"Hyper+A", 0, 0},
        {"Ctrl+\xc3\xa9", 0, 0},
        {"Ctrl++A", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parse_accelerator(c.text);
        // A keyval of 0 marks a refused row, whose error quotes the input text.
        if (!c.keyval) {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), "\"" + std::string(c.text) + "\" is not a keyboard accelerator");
            continue;
        }
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->keyval, c.keyval);
        EXPECT_EQ(a->modifiers, c.modifiers);
    }
    // & becomes the GTK mnemonic _, && a literal &, and a literal _ is doubled: "&File && more_x"
    // gives "_File & more__x".
    EXPECT_EQ(facilities::mnemonic_label("&File && more_x"), "_File & more__x");
}

}  // namespace
}  // namespace zarvel::shell
