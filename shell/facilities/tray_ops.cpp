/*
 * Implements the "tray|…" operations that pages call: they create tray records, look them up or
 * remove them by id, and change their icon, menu, texts and flags. Each record is kept in one
 * TrayState, keyed by its id, and is placed in the app's resource table when it is described to a
 * page; the change operations find it again by that number ("rid"). Under the GTK backend a
 * visible record also owns a platform icon. The icon's click callback sends a "tray-event" to the
 * window that created the record and may open the record's menu. A change that the platform icon
 * cannot apply in place drops the icon and builds a new one from the record.
 */
#include "shell/facilities/tray_ops.hpp"

#include <unordered_map>

#include "common/log.hpp"
#include "platform/tray.hpp"
#include "shell/app.hpp"
#include "shell/facilities/menu_args.hpp"
#include "shell/facilities/menu_gtk.hpp"
#include "shell/facilities/menu_ops.hpp"
#include "shell/image.hpp"

namespace zarvel::shell::facilities {

namespace {

using Json = json::Json;

// One tray icon as pages see it. rebuild reads its fields to make the platform icon, so the icon
// can be dropped and made again at any time.
struct TrayRecord {
    std::string id;
    std::string window;  // where its events go: the window that made it
    std::string tooltip;
    std::string title;
    std::shared_ptr<const Image> icon;
    std::shared_ptr<MenuNode> menu;
    bool visible = true;
    bool show_menu_on_left_click = true;
    bool icon_as_template = false;             // a mark only one other desktop uses
    std::optional<std::string> temp_dir_path;  // our tray item sends its pixels; no icon files
    // 0 until describe puts the record in the resource table.
    ResourceTable::Id rid = 0;
    // Null while the record is hidden, under the headless backend, after a failed rebuild and
    // after removal.
    std::unique_ptr<tray::Icon> native;
};

// A single instance is shared by every tray operation's closure through a shared_ptr; app is set
// once when the operations are registered.
struct TrayState {
    App* app = nullptr;
    // Holds every record that has not been removed; ids are unique within it.
    std::unordered_map<std::string, std::shared_ptr<TrayRecord>> by_id;
    // Only ever grows, so a generated id number is never produced twice.
    std::uint64_t counter = 0;
};

using RecordPtr = std::shared_ptr<TrayRecord>;

// Values outside the enum fall through to the defaults after the switches.
const char* button_name(tray::Button b) {
    switch (b) {
        case tray::Button::left:
            return "left";
        case tray::Button::middle:
            return "middle";
        case tray::Button::right:
            return "right";
    }
    return "left";
}

const char* click_name(tray::ClickKind k) {
    switch (k) {
        case tray::ClickKind::press:
            return "press";
        case tray::ClickKind::release:
            return "release";
        case tray::ClickKind::double_click:
            return "doubleClick";
    }
    return "release";
}

// Every click is first sent to the window that owns the record. A menu then opens only on release:
// a right release always opens it, a left release only if show_menu_on_left_click is set, and a
// middle release never does. If the menu cannot be shown, this is logged, not reported to the
// page.
void on_click(App& app, const RecordPtr& record, const tray::Click& click) {
    app.emit_to(record->window, "tray-event",
                Json{{"id", record->id},
                     {"kind", click_name(click.kind)},
                     {"button", button_name(click.button)},
                     {"position", {{"x", click.x}, {"y", click.y}}}});
    if (!record->menu || click.kind != tray::ClickKind::release) return;
    const bool opens = click.button == tray::Button::right ||
                       (click.button == tray::Button::left && record->show_menu_on_left_click);
    if (!opens) return;
    if (auto shown = popup_menu_on_screen(app, record->window, record->menu, click.x, click.y); !shown)
        diag("tray", "the tray menu could not be shown: " + shown.error());
}

// (Re)makes the platform icon of a visible record; the headless backend has none.
Status rebuild(TrayState& state, const RecordPtr& record) {
    // Reset first, so a hidden record or a headless backend ends with no platform icon, and the
    // old icon is gone before a new one is made.
    record->native.reset();
    if (!record->visible || state.app->backend_kind() != BackendKind::gtk) return {};
    tray::IconOptions options;
    options.id = record->id;
    options.title = record->title;
    options.tooltip = record->tooltip;
    // Without an image, the options carry no pixels.
    if (record->icon) {
        options.rgba = record->icon->rgba;
        options.width = static_cast<int>(record->icon->width);
        options.height = static_cast<int>(record->icon->height);
    }
    App* app = state.app;
    // A weak pointer, so the callback does not keep the record alive and ignores clicks that come
    // after the record is gone.
    std::weak_ptr<TrayRecord> weak = record;
    options.on_click = [app, weak](const tray::Click& click) {
        if (auto r = weak.lock()) on_click(*app, r, click);
    };
    auto icon = tray::create_icon(std::move(options));
    // On failure native stays null from the reset above, and the record's other fields are kept.
    if (!icon) return fail(icon.error());
    record->native = std::move(*icon);
    return {};
}

Json describe(App& app, const RecordPtr& record) {
    // Adds the record when it has no number yet, or when its number no longer leads to this
    // record; the new number replaces the old one.
    if (!record->rid || app.resources().get<TrayRecord>(record->rid) != record)
        record->rid = app.resources().add(record);
    return Json{{"rid", record->rid}, {"id", record->id}};
}

// Reads the required "rid"; a number with no tray record behind it is an error.
Result<RecordPtr> record_of(App& app, const Args& args) {
    auto rid = args.rid();
    if (!rid) return fail(rid.error());
    auto record = app.resources().get<TrayRecord>(*rid);
    if (!record) return fail("There is no tray icon with the number " + std::to_string(*rid));
    return record;
}

// A missing key gives a null image, which is not an error; a key that is present goes through
// image_argument and may fail.
Result<std::shared_ptr<const Image>> optional_image(App& app, const Args& args, const char* key) {
    const Json* v = args.get(key);
    if (!v) return std::shared_ptr<const Image>{};
    return image_argument(app, *v);
}

// Same pattern for the menu; menu_argument gets the operation and key so its errors can name them.
Result<std::shared_ptr<MenuNode>> optional_menu(App& app, const Args& args, const char* key) {
    const Json* v = args.get(key);
    if (!v) return std::shared_ptr<MenuNode>{};
    return menu_argument(app, *v, args.operation(), key);
}

Status set_image(TrayState& state, const RecordPtr& record, std::shared_ptr<const Image> icon) {
    // The image is stored even when there is no platform icon, so the next rebuild picks it up.
    record->icon = std::move(icon);
    if (!record->native) return {};
    if (!record->icon) return rebuild(state, record);  // the platform icon cannot drop its image
    // With an image and a platform icon, the pixels are replaced in place without rebuilding.
    return record->native->set_image(record->icon->rgba, static_cast<int>(record->icon->width),
                                     static_cast<int>(record->icon->height));
}

// The operations that change one record: {rid, <key>}.
using Change = Result<Json> (*)(TrayState&, const RecordPtr&, const Args&);

}  // namespace

Status register_tray_operations(App& app) {
    // The closures below capture this shared_ptr, so the state lives as long as the registered
    // operations.
    auto state = std::make_shared<TrayState>();
    state->app = &app;

    auto add = [&](const char* op, std::vector<std::string> keys, OperationBody body) {
        return add_operation(app, std::string("tray|") + op, std::move(keys), std::move(body));
    };
    // Each change operation takes "rid" and one key, and its body runs only after the record is
    // found.
    auto change = [&](const char* op, const char* key, Change body) {
        return add(op, {"rid", key},
                   [state, body](InvokeCall& call, const Args& args) -> Result<Json> {
                       auto record = record_of(*call.app, args);
                       if (!record) return fail(record.error());
                       return body(*state, *record, args);
                   });
    };

    Status ok = add("create", {"id", "icon", "tooltip", "title", "menu", "showMenuOnLeftClick"},
                    [state](InvokeCall& call, const Args& args) -> Result<Json> {
                        auto record = std::make_shared<TrayRecord>();
                        // Events for this record go to the window that created it.
                        record->window = call.window;
                        auto id = args.optional_text("id");
                        if (!id) return fail(id.error());
                        // An id that is given must be non-empty and not already used; it is never
                        // changed to make it fit.
                        if (*id) {
                            if ((*id)->empty()) return fail(args.wrong("id", "a text that is not empty"));
                            if (state->by_id.count(**id))
                                return fail("There is a tray icon with the id \"" + **id + "\" already");
                            record->id = **id;
                        } else {
                            // Generated ids count up and skip ids already in use: if a page
                            // already made "zarvel-tray-1", the first generated id becomes
                            // "zarvel-tray-2".
                            do record->id = "zarvel-tray-" + std::to_string(++state->counter);
                            while (state->by_id.count(record->id));
                        }
                        auto icon = optional_image(*call.app, args, "icon");
                        if (!icon) return fail(icon.error());
                        record->icon = std::move(*icon);
                        auto tooltip = args.optional_text("tooltip");
                        if (!tooltip) return fail(tooltip.error());
                        // A missing tooltip or title is stored as empty text.
                        record->tooltip = tooltip->value_or("");
                        auto title = args.optional_text("title");
                        if (!title) return fail(title.error());
                        record->title = title->value_or("");
                        auto menu = optional_menu(*call.app, args, "menu");
                        if (!menu) return fail(menu.error());
                        record->menu = std::move(*menu);
                        auto left = args.optional_bool("showMenuOnLeftClick");
                        if (!left) return fail(left.error());
                        // The menu opens on a left click unless the page says otherwise.
                        record->show_menu_on_left_click = left->value_or(true);
                        // The platform icon is built before the record enters by_id, so a failure
                        // leaves nothing registered and the id stays free.
                        if (auto built = rebuild(*state, record); !built) return fail(built.error());
                        state->by_id.emplace(record->id, record);
                        // This is where a new record gets its resource number.
                        return describe(*call.app, record);
                    });
    if (!ok) return ok;
    if (ok = add("get_by_id", {"id"},
                 [state](InvokeCall& call, const Args& args) -> Result<Json> {
                     auto id = args.text("id");
                     if (!id) return fail(id.error());
                     auto it = state->by_id.find(*id);
                     // An unknown id answers null rather than failing.
                     if (it == state->by_id.end()) return nullptr;
                     return describe(*call.app, it->second);
                 });
        !ok)
        return ok;
    if (ok = add("remove_by_id", {"id"},
                 [state](InvokeCall& call, const Args& args) -> Result<Json> {
                     auto id = args.text("id");
                     if (!id) return fail(id.error());
                     auto it = state->by_id.find(*id);
                     // Answers false for an unknown id and true after a removal.
                     if (it == state->by_id.end()) return false;
                     // Moved out before erase, because erase destroys the map entry.
                     RecordPtr record = std::move(it->second);
                     state->by_id.erase(it);
                     // The resource is closed only if its number still leads to this record; a
                     // record never described has rid 0.
                     if (call.app->resources().get<TrayRecord>(record->rid) == record)
                         call.app->resources().close(record->rid);
                     // Drops the platform icon now, even if something else still holds the record.
                     record->native.reset();
                     return true;
                 });
        !ok)
        return ok;

    // Each entry becomes "tray|<op>" taking "rid" and the named key.
    const struct {
        const char* op;
        const char* key;
        Change body;
    } changes[] = {
        {"set_icon", "icon",
         [](TrayState& s, const RecordPtr& r, const Args& args) -> Result<Json> {
             // A missing "icon" clears the image, which makes set_image rebuild the platform icon
             // without one.
             auto icon = optional_image(*s.app, args, "icon");
             if (!icon) return fail(icon.error());
             if (auto set = set_image(s, r, std::move(*icon)); !set) return fail(set.error());
             return nullptr;
         }},
        {"set_menu", "menu",
         [](TrayState& s, const RecordPtr& r, const Args& args) -> Result<Json> {
             auto menu = optional_menu(*s.app, args, "menu");
             if (!menu) return fail(menu.error());
             // The menu is read at click time, so the platform icon needs no rebuild; a missing
             // "menu" clears it, and after that clicks open no menu.
             r->menu = std::move(*menu);
             return nullptr;
         }},
        {"set_tooltip", "tooltip",
         [](TrayState&, const RecordPtr& r, const Args& args) -> Result<Json> {
             auto tooltip = args.optional_text("tooltip");
             if (!tooltip) return fail(tooltip.error());
             r->tooltip = tooltip->value_or("");
             // Without a platform icon only the record changes; a later rebuild takes the tooltip
             // from there.
             if (r->native)
                 if (auto set = r->native->set_tooltip(r->tooltip); !set) return fail(set.error());
             return nullptr;
         }},
        {"set_title", "title",
         [](TrayState& s, const RecordPtr& r, const Args& args) -> Result<Json> {
             auto title = args.optional_text("title");
             if (!title) return fail(title.error());
             const std::string next = title->value_or("");
             // An unchanged title returns early and so avoids a needless rebuild.
             if (next == r->title) return nullptr;
             r->title = next;
             // The tray item's title is fixed when it registers: a new title is a new item.
             if (r->native)
                 if (auto built = rebuild(s, r); !built) return fail(built.error());
             return nullptr;
         }},
        {"set_visible", "visible",
         [](TrayState& s, const RecordPtr& r, const Args& args) -> Result<Json> {
             auto visible = args.boolean("visible");
             if (!visible) return fail(visible.error());
             if (*visible == r->visible) return nullptr;
             r->visible = *visible;
             // rebuild makes the platform icon when the record becomes visible and only drops it
             // when the record is hidden.
             if (auto built = rebuild(s, r); !built) return fail(built.error());
             return nullptr;
         }},
        {"set_temp_dir_path", "path",
         [](TrayState&, const RecordPtr& r, const Args& args) -> Result<Json> {
             auto path = args.optional_text("path");
             if (!path) return fail(path.error());
             // A missing "path" clears the stored path.
             r->temp_dir_path = *path;
             return nullptr;
         }},
        {"set_icon_as_template", "asTemplate",
         [](TrayState&, const RecordPtr& r, const Args& args) -> Result<Json> {
             auto as_template = args.boolean("asTemplate");
             if (!as_template) return fail(as_template.error());
             // Only stored on the record; nothing here passes it to the platform icon.
             r->icon_as_template = *as_template;
             return nullptr;
         }},
        {"set_show_menu_on_left_click", "onLeft",
         [](TrayState&, const RecordPtr& r, const Args& args) -> Result<Json> {
             auto on_left = args.boolean("onLeft");
             if (!on_left) return fail(on_left.error());
             // Read by on_click at the next click, so nothing needs a rebuild.
             r->show_menu_on_left_click = *on_left;
             return nullptr;
         }},
    };
    // Stops at the first change operation that fails to register.
    for (const auto& c : changes)
        if (ok = change(c.op, c.key, c.body); !ok) return ok;

    // Every argument is checked before the record changes. If applying the image fails, the new
    // image is already stored but the flag is left as it was.
    return add("set_icon_with_template", {"rid", "icon", "asTemplate"},
               [state](InvokeCall& call, const Args& args) -> Result<Json> {
                   auto record = record_of(*call.app, args);
                   if (!record) return fail(record.error());
                   auto icon = optional_image(*call.app, args, "icon");
                   if (!icon) return fail(icon.error());
                   auto as_template = args.boolean("asTemplate");
                   if (!as_template) return fail(as_template.error());
                   if (auto set = set_image(*state, *record, std::move(*icon)); !set)
                       return fail(set.error());
                   (*record)->icon_as_template = *as_template;
                   return nullptr;
               });
}

}  // namespace zarvel::shell::facilities
