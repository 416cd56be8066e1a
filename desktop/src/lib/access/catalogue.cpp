/*
 * Holds the shell's facility catalogue as constant tables. Each facility's operation names live in
 * a static array of string views, and kCatalogue ties each array to its facility name, its core
 * flag and its default set, which is either the same array or a shorter one. facility_catalogue
 * and find_facility hand out views and pointers into these static arrays, so they stay valid for
 * the whole run. catalogue_permissions expands the tables into an allow and a deny permission per
 * operation, plus the link opener's scope permission. operation_key builds the
 * "<facility>|<operation>" key a page call is matched under.
 */
#include "desktop/src/lib/access/catalogue.hpp"

#include <array>

namespace zarvel::access {

namespace {

using Ops = std::string_view;

// Every app operation. The default set below is the first eight entries, the queries and listener
// calls, so hide, show, theme, dock and data-store changes stay out of the default.
constexpr Ops kApp[] = {"name",
                        "version",
                        "shell_version",
                        "identifier",
                        "bundle_type",
                        "supports_multiple_windows",
                        "register_listener",
                        "remove_listener",
                        "hide",
                        "show",
                        "default_window_icon",
                        "data_store_identifiers",
                        "remove_data_store",
                        "set_theme",
                        "set_dock_visibility"};
// Each default entry must also appear in kApp with the same spelling, because
// catalogue_permissions generates permissions from the operations list alone.
constexpr Ops kAppDefault[] = {"name",
                               "version",
                               "shell_version",
                               "identifier",
                               "bundle_type",
                               "supports_multiple_windows",
                               "register_listener",
                               "remove_listener"};

// Event, image, menu, path, resources and tray pass one array as both operations and default set
// in kCatalogue, so every operation of theirs is in the default.
constexpr Ops kEvent[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr Ops kImage[] = {"from_rgba", "from_bytes", "from_path", "rgba", "size"};

constexpr Ops kMenu[] = {"create",
                         "create_default",
                         "append",
                         "prepend",
                         "insert",
                         "remove",
                         "remove_at",
                         "items",
                         "get",
                         "popup",
                         "set_as_app_menu",
                         "set_as_window_menu",
                         "set_as_macos_window_menu",
                         "set_as_macos_help_menu",
                         "text",
                         "set_text",
                         "is_enabled",
                         "set_enabled",
                         "set_accelerator",
                         "is_checked",
                         "set_checked",
                         "set_icon"};

constexpr Ops kPath[] = {"resolve_directory", "resolve", "normalize", "join",
                         "dirname",           "extname", "basename",  "is_absolute"};

constexpr Ops kResources[] = {"close"};

constexpr Ops kTray[] = {"create",
                         "get_by_id",
                         "remove_by_id",
                         "set_icon",
                         "set_menu",
                         "set_tooltip",
                         "set_title",
                         "set_visible",
                         "set_temp_dir_path",
                         "set_icon_as_template",
                         "set_icon_with_template",
                         "set_show_menu_on_left_click"};

// Of the eighteen web view operations, only list, position, size and toggle_devtools are in the
// default set. Creating, closing, moving or clearing data stays outside it.
constexpr Ops kWebview[] = {
    "list",          "position", "size",           "toggle_devtools",      "create",
    "create_window", "close",    "set_size",       "set_position",         "set_focus",
    "set_zoom",      "hide",     "show",           "set_background_color", "clear_browsing_data",
    "reparent",      "print",    "set_auto_resize"};
constexpr Ops kWebviewDefault[] = {"list", "position", "size", "toggle_devtools"};

// The windows facility: 27 queries, 9 granted actions, then the operations no window is granted.
constexpr Ops kWindowQueries[] = {"list",
                                  "scale_factor",
                                  "inner_position",
                                  "outer_position",
                                  "inner_size",
                                  "outer_size",
                                  "is_fullscreen",
                                  "is_minimized",
                                  "is_maximized",
                                  "is_focused",
                                  "is_decorated",
                                  "is_resizable",
                                  "is_maximizable",
                                  "is_minimizable",
                                  "is_closable",
                                  "is_visible",
                                  "is_enabled",
                                  "is_always_on_top",
                                  "title",
                                  "theme",
                                  "current_monitor",
                                  "primary_monitor",
                                  "monitor_from_point",
                                  "available_monitors",
                                  "cursor_position",
                                  "activity_name",
                                  "scene_identifier"};
// Laid out as the 27 queries of kWindowQueries in the same order, then the nine actions, then 42
// others. That is 27 + 9 + 42, the 78 the static_assert below demands.
constexpr Ops kWindow[] = {
    // queries
    "list", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen",
    "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
    "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top", "title", "theme",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
    "activity_name", "scene_identifier",
    // actions
    "internal_toggle_maximize", "toggle_maximize", "maximize", "unmaximize", "minimize", "set_fullscreen",
    "start_dragging", "hide", "close",
    // the rest
    "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
    "set_minimizable", "set_closable", "set_title", "show", "unminimize", "set_focus", "set_focusable",
    "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
    "set_visible_on_all_workspaces", "set_content_protected", "set_size", "set_min_size", "set_max_size",
    "set_size_constraints", "set_position", "set_simple_fullscreen", "set_skip_taskbar", "set_cursor_grab",
    "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
    "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_badge_label", "set_overlay_icon",
    "set_icon", "set_title_bar_style", "set_theme", "set_background_color", "destroy"};
// The 27 queries plus internal_toggle_maximize, 28 entries. The other eight actions are outside
// the default set.
constexpr Ops kWindowDefault[] = {"list",
                                  "scale_factor",
                                  "inner_position",
                                  "outer_position",
                                  "inner_size",
                                  "outer_size",
                                  "is_fullscreen",
                                  "is_minimized",
                                  "is_maximized",
                                  "is_focused",
                                  "is_decorated",
                                  "is_resizable",
                                  "is_maximizable",
                                  "is_minimizable",
                                  "is_closable",
                                  "is_visible",
                                  "is_enabled",
                                  "is_always_on_top",
                                  "title",
                                  "theme",
                                  "current_monitor",
                                  "primary_monitor",
                                  "monitor_from_point",
                                  "available_monitors",
                                  "cursor_position",
                                  "activity_name",
                                  "scene_identifier",
                                  "internal_toggle_maximize"};

constexpr Ops kNotification[] = {"notify",
                                 "request_permission",
                                 "is_permission_granted",
                                 "register_action_types",
                                 "register_listener",
                                 "cancel",
                                 "pending",
                                 "remove_active",
                                 "active",
                                 "check_permissions",
                                 "show",
                                 "batch",
                                 "list_channels",
                                 "delete_channel",
                                 "create_channel",
                                 "permission_state"};

// Only open_url and reveal_item_in_dir are in the opener's default set; open_path is left out of
// it.
constexpr Ops kOpener[] = {"open_url", "reveal_item_in_dir", "open_path"};
constexpr Ops kOpenerDefault[] = {"open_url", "reveal_item_in_dir"};

constexpr Ops kProcess[] = {"exit", "restart"};

constexpr Ops kUpdater[] = {"check", "download", "install", "download_and_install"};

// The nine entries with core set to true, app through window, are the groups the umbrella entry
// stands for. Notification, opener, process and updater are not among them.
constexpr FacilityEntry kCatalogue[] = {
    {"app", true, kApp, kAppDefault},
    {"event", true, kEvent, kEvent},
    {"image", true, kImage, kImage},
    {"menu", true, kMenu, kMenu},
    {"path", true, kPath, kPath},
    {"resources", true, kResources, kResources},
    {"tray", true, kTray, kTray},
    {"webview", true, kWebview, kWebviewDefault},
    {"window", true, kWindow, kWindowDefault},
    {"notification", false, kNotification, kNotification},
    {"opener", false, kOpener, kOpenerDefault},
    {"process", false, kProcess, kProcess},
    {"updater", false, kUpdater, kUpdater},
};

// These asserts pin the list sizes. Adding or removing an operation stops the build until the
// count here is changed too.
static_assert(std::size(kWindow) == 78 && std::size(kWindowQueries) == 27 && std::size(kWindowDefault) == 28);
static_assert(std::size(kApp) == 15 && std::size(kMenu) == 22 && std::size(kTray) == 12 &&
              std::size(kWebview) == 18 && std::size(kNotification) == 16);

// Turns an operation name into its permission spelling by replacing each underscore with a hyphen:
// "inner_size" becomes "inner-size". No other character is changed.
std::string kebab(std::string_view op) {
    std::string s(op);
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

}  // namespace

// The span views the static kCatalogue array, so it never dangles. It lists the 13 facilities and
// has no umbrella entry.
std::span<const FacilityEntry> facility_catalogue() {
    return kCatalogue;
}

// Linear search by exact name. It returns nullptr for an unknown name and also for "core", since
// the umbrella is not an entry of kCatalogue.
const FacilityEntry* find_facility(std::string_view name) {
    for (const auto& f : kCatalogue)
        if (f.name == name) return &f;
    return nullptr;
}

// Builds a fresh vector on each call: four {"url": pattern} objects, in the order mailto, tel,
// http, https.
std::vector<json::Json> opener_url_patterns() {
    return {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
}

// In catalogue order, each operation yields an allow entry naming it in allows and a deny entry
// naming it in denies, neither with a scope. The 188 operations give 376 entries, plus one scope
// entry. Example: window's inner_size gives "allow-inner-size" and "deny-inner-size".
std::vector<PermissionEntry> catalogue_permissions() {
    std::vector<PermissionEntry> out;
    for (const auto& f : kCatalogue) {
        for (std::string_view op : f.operations) {
            out.push_back({std::string(f.name), "allow-" + kebab(op), {std::string(op)}, {}, false});
            out.push_back({std::string(f.name), "deny-" + kebab(op), {}, {std::string(op)}, false});
        }
        // The scope permission follows the opener's per-operation entries. It lists no operations
        // and only has has_scope set.
        if (f.name == "opener") out.push_back({"opener", std::string(kOpenerUrlPermission), {}, {}, true});
    }
    return out;
}

// Joins with a single '|' and checks neither part: ("window", "inner_size") gives
// "window|inner_size".
std::string operation_key(std::string_view facility, std::string_view operation) {
    std::string key(facility);
    key += '|';
    key += operation;
    return key;
}

}  // namespace zarvel::access
