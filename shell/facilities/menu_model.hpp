#pragma once
// The menus pages build: a tree of plain records (menus, items, check items, icon items, submenus
// and predefined items) held by number in the application's resource table. The records are the
// truth; the toolkit widgets that show them (menu_gtk.hpp) follow every change. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/image.hpp"
#include "shell/resources.hpp"

namespace zarvel::shell::facilities {

enum class MenuKind { menu, item, check, icon, submenu, predefined };

// The predefined items: a separator, the editing commands of the page, window actions and quit.
enum class Predefined {
    separator,
    copy,
    cut,
    paste,
    select_all,
    undo,
    redo,
    minimize,
    maximize,
    fullscreen,
    hide,
    close_window,
    quit
};

// The names pages use: "Menu", "MenuItem", "Check", "Icon", "Submenu", "Predefined".
const char* kind_name(MenuKind kind);
std::optional<MenuKind> kind_from_name(std::string_view name);
// "Separator", "Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo", "Minimize", "Maximize",
// "Fullscreen", "Hide", "CloseWindow", "Quit".
const char* predefined_name(Predefined item);
std::optional<Predefined> predefined_from_name(std::string_view name);
std::string predefined_text(Predefined item);

// A keyboard accelerator such as "CmdOrCtrl+Shift+K": modifiers (Ctrl, Control, CmdOrCtrl,
// CommandOrControl, Shift, Alt, Option, Super, Cmd, Command, Meta; any case) and one key last.
struct Accelerator {
    std::string text;  // as the page gave it
    unsigned keyval = 0;
    unsigned modifiers = 0;  // GdkModifierType bits
    bool operator==(const Accelerator&) const = default;
};
Result<Accelerator> parse_accelerator(std::string_view text);

// A label with "&" mnemonics ("&File", "&&" for a plain "&") in the toolkit's "_" form.
std::string mnemonic_label(std::string_view text);

struct MenuView;  // a widget that shows a node (menu_gtk.cpp)

struct MenuNode {
    MenuKind kind = MenuKind::item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items only
    std::optional<Accelerator> accelerator;
    std::shared_ptr<const Image> icon;  // icon items only
    Predefined predefined = Predefined::separator;
    std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus only
    ResourceTable::Id rid = 0;                     // the number pages last got for it
    std::vector<MenuView*> views;

    bool has_items() const { return kind == MenuKind::menu || kind == MenuKind::submenu; }
    bool has_text() const {
        return kind != MenuKind::menu &&
               !(kind == MenuKind::predefined && predefined == Predefined::separator);
    }
    // Whether `other` is this node or is found anywhere below it.
    bool contains(const MenuNode* other) const;
};

// A fresh identifier for a node the page gave none.
std::string next_menu_id();

}  // namespace zarvel::shell::facilities
