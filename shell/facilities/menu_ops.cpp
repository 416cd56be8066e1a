/*
 * Registers the "menu|…" operations that pages call to build menu trees from MenuNode records kept
 * in the resource table, change them, pop them up and set them as window or application menus.
 * Each operation checks its arguments, finds nodes by number and changes the record first, then
 * calls refresh_items or refresh_node so the shown widgets follow. Creation and add_node share
 * creation_log so that every node added during one refused call has its number closed again. The
 * MenuState made at registration is captured only by the two lambdas that set window and
 * application menus, so that they know which windows have a menu of their own.
 */
#include "shell/facilities/menu_ops.hpp"

#include <limits>
#include <unordered_map>

#include "shell/app.hpp"
#include "shell/facilities/menu_args.hpp"
#include "shell/facilities/menu_gtk.hpp"
#include "shell/image.hpp"

namespace zarvel::shell::facilities {

namespace {

using Json = json::Json;
using NodePtr = std::shared_ptr<MenuNode>;

// The window and application menus pages set (the headless backend keeps only these records).
struct MenuState {
    // The menu last set by set_as_app_menu. It is stored only after every window that should get
    // it has been given it.
    NodePtr app_menu;
    // Keyed by window label. Only set_as_window_menu adds entries here, and set_as_app_menu skips
    // any window listed.
    std::unordered_map<std::string, NodePtr> window_menus;  // set for the window itself
};

// Any other backend keeps only the records, so each widget call below is guarded by this check.
bool gtk(const App& app) {
    return app.backend_kind() == BackendKind::gtk;
}

// Reads the number under `key` and fails when the table holds no MenuNode under it.
Result<NodePtr> node_of(App& app, const Args& args, const std::string& key = "rid") {
    auto rid = args.rid(key);
    if (!rid) return fail(rid.error());
    auto node = app.resources().get<MenuNode>(*rid);
    if (!node) return fail("There is no menu or menu item with the number " + std::to_string(*rid));
    return node;
}

// Accepts menus and submenus. The error is worded with the operation's own name.
Result<NodePtr> container_of(App& app, const Args& args) {
    auto node = node_of(app, args);
    if (!node) return node;
    if (!(*node)->has_items()) return fail(args.operation() + " needs a menu or a submenu");
    return node;
}

// {rid, kind, id}; a node whose number the page let go gets a new one.
Json describe(App& app, const NodePtr& node) {
    // A node whose number is 0, or whose number now names something else in the table, is added
    // again and keeps the new number. This lets items, get and remove_at hand out numbers a page
    // can use even after it let the old one go.
    if (!node->rid || app.resources().get<MenuNode>(node->rid) != node) node->rid = app.resources().add(node);
    return Json{{"rid", node->rid}, {"kind", kind_name(node->kind)}, {"id", node->id}};
}

// The nodes one call has made so far: when the call is refused, their numbers go again.
std::vector<ResourceTable::Id>* creation_log = nullptr;

// An RAII guard over creation_log. Only the outermost guard of a call installs its list. Nested
// guards leave the list as it is and do nothing when they are destroyed.
class Creation {
public:
    // outer_ is true only when no guard is active yet, so numbers from nested creations land in
    // the outermost list.
    explicit Creation(App& app) : app_(app), outer_(creation_log == nullptr) {
        if (outer_) creation_log = &made_;
    }
    // The log is cleared first, so that later add_node calls outside this call are not recorded
    // into a dead vector.
    ~Creation() {
        if (!outer_) return;
        creation_log = nullptr;
        if (!kept_)
            for (auto rid : made_) app_.resources().close(rid);
    }
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;
    // The call's result must be passed through keep. If keep never sees a value, kept_ stays false
    // and every recorded number is closed. For example, with items [{kind:"MenuItem"},
    // {kind:"Menu"}], both nodes are added, then the Menu is refused, and both numbers are closed.
    template <class T>
    T keep(T result) {
        kept_ = result.has_value();
        return result;
    }

private:
    App& app_;
    bool outer_;
    bool kept_ = false;
    std::vector<ResourceTable::Id> made_;
};

// Every node is entered in the table when it is made, including children made before their parent.
NodePtr add_node(App& app, MenuNode record) {
    auto node = std::make_shared<MenuNode>(std::move(record));
    node->rid = app.resources().add(node);
    if (creation_log) creation_log->push_back(node->rid);
    return node;
}

Result<std::vector<NodePtr>> item_list(App& app, const Args& args, const std::string& key);

// Every key menu|create accepts. keys_for narrows it for each kind, and item_list reuses it for
// descriptions given in place.
const std::vector<std::string> kCreateKeys = {"kind",        "id",   "text",  "enabled", "checked",
                                              "accelerator", "icon", "items", "item"};

// For example, "checked" on a MenuItem, or "items" on an Icon, is refused by create_node.
std::vector<std::string> keys_for(MenuKind kind) {
    switch (kind) {
        case MenuKind::menu:
            return {"kind", "id", "items"};
        case MenuKind::item:
            return {"kind", "id", "text", "enabled", "accelerator"};
        case MenuKind::check:
            return {"kind", "id", "text", "enabled", "checked", "accelerator"};
        case MenuKind::icon:
            return {"kind", "id", "text", "enabled", "accelerator", "icon"};
        case MenuKind::submenu:
            return {"kind", "id", "text", "enabled", "items"};
        case MenuKind::predefined:
            return {"kind", "id", "item", "text"};
    }
    return {};
}

// A node made from its description (the arguments of menu|create, or an item given in place).
Result<NodePtr> create_node(App& app, const Args& args) {
    auto kind_text = args.text("kind");
    if (!kind_text) return fail(kind_text.error());
    auto kind = kind_from_name(*kind_text);
    // The kind is required and decides, through keys_for, which other keys may appear.
    if (!kind) return fail(args.wrong("kind", "one of Menu, MenuItem, Check, Icon, Submenu and Predefined"));
    const auto allowed = keys_for(*kind);
    // Each present key must be allowed for the kind. For example, {kind:"Submenu",
    // accelerator:"Ctrl+K"} fails with not_taken plus " for a Submenu".
    for (const auto& key : kCreateKeys) {
        if (!args.has(key)) continue;
        bool ok = false;
        for (const auto& a : allowed) ok = ok || a == key;
        if (!ok) return fail(args.not_taken(key) + " for a " + *kind_text);
    }
    MenuNode record;
    record.kind = *kind;
    auto id = args.optional_text("id");
    if (!id) return fail(id.error());
    // A node given no id gets a generated one.
    record.id = *id ? **id : next_menu_id();
    // The default text of a predefined item comes from predefined_text. A given "text" below
    // replaces it.
    if (*kind == MenuKind::predefined) {
        auto item = args.text("item");
        if (!item) return fail(item.error());
        auto which = predefined_from_name(*item);
        if (!which) return fail(args.wrong("item", "the name of a predefined item such as \"Copy\""));
        record.predefined = *which;
        record.text = predefined_text(*which);
    }
    if (auto text = args.optional_text("text"); !text) {
        return fail(text.error());
    } else if (*text) {
        // keys_for allows "text" for every predefined item, so this check is the only thing that
        // refuses text on a separator.
        if (*kind == MenuKind::predefined && record.predefined == Predefined::separator)
            return fail("A separator has no text");
        record.text = **text;
    }
    // enabled and checked change the defaults (true, false) only when given.
    if (auto enabled = args.optional_bool("enabled"); !enabled)
        return fail(enabled.error());
    else if (*enabled)
        record.enabled = **enabled;
    if (auto checked = args.optional_bool("checked"); !checked)
        return fail(checked.error());
    else if (*checked)
        record.checked = **checked;
    if (auto accel = args.optional_text("accelerator"); !accel) {
        return fail(accel.error());
    } else if (*accel) {
        auto parsed = parse_accelerator(**accel);
        if (!parsed) return fail(parsed.error());
        record.accelerator = std::move(*parsed);
    }
    if (const Json* icon = args.get("icon")) {
        auto image = image_argument(app, *icon);
        if (!image) return fail(image.error());
        record.icon = std::move(*image);
    }
    // Items given in place are created through item_list before this node, so children get their
    // numbers first. If this node is later refused, they stay in the table unless a Creation
    // closes them.
    if (args.has("items")) {
        auto items = item_list(app, args, "items");
        if (!items) return fail(items.error());
        record.items = std::move(*items);
    }
    // Added last, so a refusal at any earlier step adds no number for this node itself.
    return add_node(app, std::move(record));
}

// Items by number or described in place; one value or a list.
Result<std::vector<NodePtr>> item_list(App& app, const Args& args, const std::string& key) {
    // The key is required, even though an empty list is accepted.
    const Json* value = args.get(key);
    if (!value) return fail(args.missing(key));
    // A single value is wrapped, so "items": 7 reads as [7].
    const Json list = value->is_array() ? *value : Json::array({*value});
    std::vector<NodePtr> out;
    for (const Json& entry : list) {
        NodePtr node;
        // A number always means an existing node, so only objects are read as descriptions.
        if (auto number = resource_number(entry)) {
            node = app.resources().get<MenuNode>(*number);
            if (!node) return fail("There is no menu item with the number " + std::to_string(*number));
        } else if (entry.is_object()) {
            auto inner = Args::of(Wording::menu, args.operation(), entry, kCreateKeys);
            if (!inner) return fail(inner.error());
            auto created = create_node(app, *inner);
            if (!created) return fail(created.error());
            node = std::move(*created);
        } else {
            return fail(args.wrong(key, "menu item numbers or item descriptions"));
        }
        // A Menu made in place is already in the table when it is refused here. Its number goes
        // again only under a Creation.
        if (node->kind == MenuKind::menu)
            return fail("A menu cannot be an item of another menu; use a submenu");
        out.push_back(std::move(node));
    }
    return out;
}

// The items to put into `menu`, refused when one would contain the menu itself.
Result<std::vector<NodePtr>> items_for(App& app, const Args& args, const NodePtr& menu) {
    // Checks the cycle before anything is inserted. For example, putting submenu A into its child
    // B is refused, because A contains B.
    auto items = item_list(app, args, "items");
    if (!items) return items;
    for (const auto& item : *items)
        if (item->contains(menu.get())) return fail("A submenu cannot be put inside itself");
    return items;
}

// Accepts only whole numbers from 0.
Result<std::size_t> position_of(const Args& args) {
    const Json* v = args.get("position");
    if (!v) return fail(args.missing("position"));
    auto p = whole_number(*v);
    if (!p) return fail(args.wrong("position", "a whole number from 0"));
    // Values past size_t's range are clamped to its maximum, so insert then reports past-the-end
    // and remove_at returns null.
    return *p > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                        : static_cast<std::size_t>(*p);
}

// Without a position the items are appended.
Status put_items(App& app, const Args& args, const NodePtr& menu,
                 std::optional<std::size_t> position) {
    std::size_t at = position.value_or(menu->items.size());
    // Checked before any item is created, so a bad position adds nothing. With 3 items, a position
    // of 3 appends and 4 is refused.
    if (at > menu->items.size()) return fail("The position is past the end of the menu");
    Creation creation(app);
    // Nodes made in place are closed again when the items are refused. The insertion after this
    // point cannot fail.
    auto items = creation.keep(items_for(app, args, menu));
    if (!items) return fail(items.error());
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    refresh_items(*menu);
    return {};
}

// `fits` picks which kinds the operation takes, and `needs` words the refusal.
Result<NodePtr> item_of(App& app, const Args& args, bool (*fits)(const MenuNode&),
                        const char* needs) {
    auto node = node_of(app, args);
    if (!node) return node;
    if (!fits(**node)) return fail(args.operation() + " needs " + needs);
    return node;
}

// Submenus and predefined items count as items; only menus do not.
bool any_item(const MenuNode& n) {
    return n.kind != MenuKind::menu;
}
// Menus and separators fail, through has_text.
bool text_item(const MenuNode& n) {
    return n.has_text();
}
// Excludes submenus and predefined items, which take no accelerator here.
bool plain_item(const MenuNode& n) {
    return n.kind == MenuKind::item || n.kind == MenuKind::check || n.kind == MenuKind::icon;
}
bool check_item(const MenuNode& n) {
    return n.kind == MenuKind::check;
}
bool icon_item(const MenuNode& n) {
    return n.kind == MenuKind::icon;
}

// Without "label" the calling window is used. The label must name an existing window.
Result<std::string> window_label(const InvokeCall& call, const Args& args) {
    auto label = args.optional_text("label");
    if (!label) return fail(label.error());
    std::string out = label->value_or(call.window);
    if (!call.app->has_window(out)) return fail("There is no window labelled \"" + out + "\"");
    return out;
}

// On the toolkit the menu is shown first. The record is kept only when showing succeeded and `own`
// is set; headless, `own` alone decides.
Status set_window_menu(App& app, MenuState& state, const std::string& label, const NodePtr& menu, bool own) {
    if (gtk(app))
        if (auto shown = show_window_menu(app, label, menu); !shown) return shown;
    if (own) state.window_menus[label] = menu;
    return {};
}

// Each call makes a distinct node with a fresh id. The default menu therefore holds separate
// close_window and separator nodes.
NodePtr predefined(App& app, Predefined item) {
    MenuNode record;
    record.kind = MenuKind::predefined;
    record.id = next_menu_id();
    record.predefined = item;
    record.text = predefined_text(item);
    return add_node(app, std::move(record));
}

// The children are made before this call by its arguments, so they precede the submenu in the
// table.
NodePtr submenu(App& app, const char* text, std::vector<NodePtr> items) {
    MenuNode record;
    record.kind = MenuKind::submenu;
    record.id = next_menu_id();
    record.text = text;
    record.items = std::move(items);
    return add_node(app, std::move(record));
}

// File, Edit, View and Window, with the predefined items that work here.
NodePtr default_menu(App& app) {
    using P = Predefined;
    // No Creation covers this, since none of the steps can be refused.
    MenuNode record;
    record.kind = MenuKind::menu;
    record.id = next_menu_id();
    record.items = {
        submenu(app, "&File", {predefined(app, P::close_window), predefined(app, P::quit)}),
        submenu(app, "&Edit",
                {predefined(app, P::undo), predefined(app, P::redo), predefined(app, P::separator),
                 predefined(app, P::cut), predefined(app, P::copy), predefined(app, P::paste),
                 predefined(app, P::select_all)}),
        submenu(app, "&View", {predefined(app, P::fullscreen)}),
        submenu(app, "&Window",
                {predefined(app, P::minimize), predefined(app, P::maximize), predefined(app, P::separator),
                 predefined(app, P::close_window)}),
    };
    return add_node(app, std::move(record));
}

}  // namespace

// Other facilities use this to take a menu argument. It accepts menus and submenus, and words the
// error with the caller's key and operation.
Result<std::shared_ptr<MenuNode>> menu_argument(App& app, const json::Json& value,
                                                const std::string& operation, const std::string& key) {
    auto number = resource_number(value);
    if (!number)
        return fail("The argument \"" + key + "\" of " + operation + " must be the number of a menu");
    auto node = app.resources().get<MenuNode>(*number);
    if (!node || !node->has_items())
        return fail("There is no menu with the number " + std::to_string(*number));
    return node;
}

// Each row becomes the operation "menu|" + op. Its keys are the argument names that operation
// takes.
Status register_menu_operations(App& app) {
    // Shared by capture between set_as_app_menu and set_as_window_menu, and lives as long as they
    // do.
    auto state = std::make_shared<MenuState>();
    struct Row {
        const char* op;
        std::vector<std::string> keys;
        OperationBody body;
    };
    const Row rows[] = {
        {"create", kCreateKeys,
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             // Guards the whole call, so nested item descriptions that were created before a
             // refusal are closed again.
             Creation creation(*call.app);
             auto node = creation.keep(create_node(*call.app, args));
             if (!node) return fail(node.error());
             return Json{{"rid", (*node)->rid}, {"id", (*node)->id}};
         }},
        {"create_default",
         {},
         [](InvokeCall& call, const Args&) -> Result<Json> {
             auto node = default_menu(*call.app);
             return Json{{"rid", node->rid}, {"id", node->id}};
         }},
        {"append",
         {"rid", "items"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             // nullopt puts the items after the last one.
             if (auto ok = put_items(*call.app, args, *menu, std::nullopt); !ok) return fail(ok.error());
             return nullptr;
         }},
        {"prepend",
         {"rid", "items"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             if (auto ok = put_items(*call.app, args, *menu, 0); !ok) return fail(ok.error());
             return nullptr;
         }},
        {"insert",
         {"rid", "items", "position"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             auto position = position_of(args);
             if (!position) return fail(position.error());
             if (auto ok = put_items(*call.app, args, *menu, *position); !ok) return fail(ok.error());
             return nullptr;
         }},
        {"remove",
         {"rid", "item"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             // Compared by pointer, so only that exact node is removed, at its first place. It
             // stays in the table and keeps its number.
             auto item = node_of(*call.app, args, "item");
             if (!item) return fail(item.error());
             auto& items = (*menu)->items;
             auto it = std::find(items.begin(), items.end(), *item);
             if (it == items.end()) return fail("The item is not in this menu");
             items.erase(it);
             refresh_items(**menu);
             return nullptr;
         }},
        {"remove_at",
         {"rid", "position"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             auto position = position_of(args);
             if (!position) return fail(position.error());
             auto& items = (*menu)->items;
             // A position past the end returns null instead of failing, unlike insert.
             if (*position >= items.size()) return nullptr;
             NodePtr gone = items[*position];
             items.erase(items.begin() + static_cast<std::ptrdiff_t>(*position));
             refresh_items(**menu);
             // The removed node may get a new number here if the page had let its old one go.
             return describe(*call.app, gone);
         }},
        {"items",
         {"rid"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             Json out = Json::array();
             // Only direct children are listed, each renumbered when needed.
             for (const auto& item : (*menu)->items) out.push_back(describe(*call.app, item));
             return out;
         }},
        {"get",
         {"rid", "id"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             auto id = args.text("id");
             if (!id) return fail(id.error());
             // Only direct children are searched, and the first with the id wins. Nothing found
             // gives null.
             for (const auto& item : (*menu)->items)
                 if (item->id == *id) return describe(*call.app, item);
             return nullptr;
         }},
        {"popup",
         {"rid", "label", "at"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             auto label = window_label(call, args);
             if (!label) return fail(label.error());
             std::optional<std::pair<double, double>> at;
             if (const Json* p = args.get("at")) {
                 // Exactly two keys are accepted, so {x, y, z} is refused.
                 if (!p->is_object() || p->size() != 2 || !p->contains("x") || !p->contains("y") ||
                     !(*p)["x"].is_number() || !(*p)["y"].is_number())
                     return fail(args.wrong("at", "a point {x, y}"));
                 at.emplace((*p)["x"].get<double>(), (*p)["y"].get<double>());
             }
             // Arguments are checked before this, so a headless page sees argument errors first.
             if (!gtk(*call.app)) return fail("Menus cannot pop up without a display");
             if (auto ok = popup_menu(*call.app, *label, *menu, at); !ok) return fail(ok.error());
             return nullptr;
         }},
        {"set_as_app_menu",
         {"rid"},
         [state](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             // container_of lets submenus through; this check narrows it to menus.
             if ((*menu)->kind != MenuKind::menu) return fail(args.operation() + " needs a menu");
             // Here the application menu is the menu bar of every framed window without a menu of its own.
             for (const auto& label : call.app->window_labels()) {
                 // Windows with their own menu are skipped, and on the toolkit so are windows
                 // without a frame. If one window fails, the error returns at once, the windows
                 // already given the menu keep it, and app_menu stays unchanged.
                 if (state->window_menus.count(label)) continue;
                 if (gtk(*call.app) && !window_has_frame(*call.app, label)) continue;
                 if (auto ok = set_window_menu(*call.app, *state, label, *menu, false); !ok)
                     return fail(ok.error());
             }
             // set_window_menu was called with own false, so later application menus may replace
             // it on those windows.
             state->app_menu = *menu;
             return nullptr;
         }},
        {"set_as_window_menu",
         {"rid", "label"},
         [state](InvokeCall& call, const Args& args) -> Result<Json> {
             auto menu = container_of(*call.app, args);
             if (!menu) return fail(menu.error());
             if ((*menu)->kind != MenuKind::menu) return fail(args.operation() + " needs a menu");
             auto label = window_label(call, args);
             if (!label) return fail(label.error());
             // With own true the window is recorded, so later set_as_app_menu calls pass it by.
             if (auto ok = set_window_menu(*call.app, *state, *label, *menu, true); !ok)
                 return fail(ok.error());
             return nullptr;
         }},
        // Menus that only one other desktop has: accepted and left alone here.
        {"set_as_macos_window_menu",
         {"rid"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             // Only the number is checked.
             if (auto menu = container_of(*call.app, args); !menu) return fail(menu.error());
             return nullptr;
         }},
        {"set_as_macos_help_menu",
         {"rid"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             if (auto menu = container_of(*call.app, args); !menu) return fail(menu.error());
             return nullptr;
         }},
        {"text",
         {"rid"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             // Separators and menus are refused, since they have no text.
             auto item = item_of(*call.app, args, text_item, "a menu item with a text");
             if (!item) return fail(item.error());
             return (*item)->text;
         }},
        {"set_text",
         {"rid", "text"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto item = item_of(*call.app, args, text_item, "a menu item with a text");
             if (!item) return fail(item.error());
             auto text = args.text("text");
             if (!text) return fail(text.error());
             (*item)->text = *text;
             // The record changes first, and then its widgets follow.
             refresh_node(**item);
             return nullptr;
         }},
        {"is_enabled",
         {"rid"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto item = item_of(*call.app, args, any_item, "a menu item");
             if (!item) return fail(item.error());
             return (*item)->enabled;
         }},
        {"set_enabled",
         {"rid", "enabled"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             // Any kind except a menu can be enabled or disabled, including submenus.
             auto item = item_of(*call.app, args, any_item, "a menu item");
             if (!item) return fail(item.error());
             auto enabled = args.boolean("enabled");
             if (!enabled) return fail(enabled.error());
             (*item)->enabled = *enabled;
             refresh_node(**item);
             return nullptr;
         }},
        {"set_accelerator",
         {"rid", "accelerator"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto item = item_of(*call.app, args, plain_item, "a menu item, a check item or an icon item");
             if (!item) return fail(item.error());
             // Leaving out "accelerator" removes the item's current one.
             auto text = args.optional_text("accelerator");
             if (!text) return fail(text.error());
             std::optional<Accelerator> accel;
             if (*text) {
                 auto parsed = parse_accelerator(**text);
                 if (!parsed) return fail(parsed.error());
                 accel = std::move(*parsed);
             }
             (*item)->accelerator = std::move(accel);
             refresh_node(**item);
             return nullptr;
         }},
        {"is_checked",
         {"rid"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto item = item_of(*call.app, args, check_item, "a check item");
             if (!item) return fail(item.error());
             return (*item)->checked;
         }},
        {"set_checked",
         {"rid", "checked"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto item = item_of(*call.app, args, check_item, "a check item");
             if (!item) return fail(item.error());
             auto checked = args.boolean("checked");
             if (!checked) return fail(checked.error());
             (*item)->checked = *checked;
             refresh_node(**item);
             return nullptr;
         }},
        {"set_icon",
         {"rid", "icon"},
         [](InvokeCall& call, const Args& args) -> Result<Json> {
             auto item = item_of(*call.app, args, icon_item, "an icon item");
             if (!item) return fail(item.error());
             // Leaving out "icon" sets the icon to null.
             std::shared_ptr<const Image> icon;
             if (const Json* v = args.get("icon")) {
                 auto image = image_argument(*call.app, *v);
                 if (!image) return fail(image.error());
                 icon = std::move(*image);
             }
             (*item)->icon = std::move(icon);
             refresh_node(**item);
             return nullptr;
         }},
    };
    // Registration stops at the first refused operation and returns its status. The operations
    // before it stay registered.
    for (const auto& row : rows)
        if (auto ok = add_operation(app, std::string("menu|") + row.op, row.keys, row.body); !ok) return ok;
    return {};
}

}  // namespace zarvel::shell::facilities
