/*
 * Builds and maintains the GTK widgets that show MenuNode records. Each widget owns a heap
 * MenuView, stored as object data and listed in its node's views, so refresh_node and
 * refresh_items can re-apply a record to every widget showing it. build_item and fill recurse
 * through a node's items, apply copies the record onto the widgets, and on_activate turns a user's
 * activation into a predefined action or a "menu-event" sent to the target window.
 * show_window_menu wraps the window's child in a box under a menu bar with one accelerator group
 * per window, while popup_menu and popup_menu_on_screen build a throwaway menu that destroys
 * itself after closing. The shared `syncing` flag is set around programmatic changes so the
 * activate signals they cause are ignored.
 */
#include "shell/facilities/menu_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "common/log.hpp"
#include "shell/app.hpp"

namespace zarvel::shell::facilities {

// One widget that shows a node: an item (with its label and image), or the shell of a menu root.
struct MenuView {
    // The item or menu shell this view belongs to; the view is freed together with this widget's
    // object data.
    GtkWidget* widget = nullptr;
    GtkWidget* shell = nullptr;  // where the node's items go (menu roots and submenus)
    // The accel label of a normal, check, icon or submenu item; it stays null for separators and
    // menu roots, so apply skips text and shortcut display for them.
    GtkWidget* label = nullptr;
    // Set only for icon items, which get an image packed before the label.
    GtkWidget* image = nullptr;
    // Shared ownership keeps the record alive while a widget shows it; on_destroy resets it.
    std::shared_ptr<MenuNode> node;
    // One target is shared by every view built for the same menu bar or pop-up.
    std::shared_ptr<MenuTarget> target;
    GtkAccelGroup* group = nullptr;  // the window's accelerators (window menus only)
    // The accelerator currently registered in `group`, compared with the node's in apply so a
    // binding is only removed and added when it actually changes.
    std::optional<Accelerator> installed;
    // Set by on_destroy; the struct outlives the destroy signal until its object data is released,
    // and every user of a view checks this first.
    bool dead = false;
};

namespace {

// The shell marks each window's web view with its label (gtk_backend.cpp); the box that holds the
// view under a menu bar carries the same mark, so code that looks at the window's child still finds it.
constexpr const char* kLabelKey = "zarvel-window-label";
// Key under which each menu widget owns its MenuView.
constexpr const char* kViewKey = "zarvel-menu-view";
// Key under which a window owns its WindowMenu, so a later show_window_menu reuses the box and
// accelerator group instead of wrapping the view again.
constexpr const char* kWindowMenuKey = "zarvel-window-menu";
// Icons are shown at 16 by 16 pixels; other sizes are scaled.
constexpr int kIconSize = 16;

// Set while widgets are brought in step with their records: the toolkit's own activation signals
// that this causes (a check item set active) are not the user's.
bool syncing = false;

// Per-window menu state, created on the first show_window_menu: the box holding bar and web view,
// the current bar, and the window's accelerator group.
struct WindowMenu {
    GtkWidget* box = nullptr;
    GtkWidget* bar = nullptr;
    GtkAccelGroup* group = nullptr;
};

// Returns null for an empty image or one whose byte count is not width*height*4, which makes apply
// clear the image instead. g_bytes_new copies the pixels, and the pixbuf keeps its own reference
// to the bytes, so the bytes can be released right away. A 32 by 32 icon is scaled bilinearly to
// 16 by 16; a 16 by 16 one is returned as built. The caller owns the returned reference.
GdkPixbuf* pixbuf_of(const Image& image) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    if (image.width == kIconSize && image.height == kIconSize) return pixbuf;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    return scaled;
}

// Menu roots show nothing of their own. The check state is set under `syncing` because set_active
// emits "activate", which on_activate would otherwise treat as a user click. The accel label only
// displays a shortcut; the key is actually bound only on views with an accelerator group, which
// means window menu bars and their submenus, and never on the submenu item itself.
void apply(MenuView& view) {
    const MenuNode& node = *view.node;
    if (node.kind == MenuKind::menu) return;
    if (view.label)
        gtk_label_set_text_with_mnemonic(GTK_LABEL(view.label), mnemonic_label(node.text).c_str());
    gtk_widget_set_sensitive(view.widget, node.enabled);
    if (node.kind == MenuKind::check) {
        syncing = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(view.widget), node.checked);
        syncing = false;
    }
    if (view.label) {
        if (node.accelerator)
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(view.label), node.accelerator->keyval,
                                      static_cast<GdkModifierType>(node.accelerator->modifiers));
        else
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(view.label), 0, static_cast<GdkModifierType>(0));
    }
    if (view.group && node.kind != MenuKind::submenu && view.installed != node.accelerator) {
        if (view.installed)
            gtk_widget_remove_accelerator(view.widget, view.group, view.installed->keyval,
                                          static_cast<GdkModifierType>(view.installed->modifiers));
        if (node.accelerator)
            gtk_widget_add_accelerator(view.widget, "activate", view.group, node.accelerator->keyval,
                                       static_cast<GdkModifierType>(node.accelerator->modifiers),
                                       GTK_ACCEL_VISIBLE);
        view.installed = node.accelerator;
    }
    if (view.image) {
        GdkPixbuf* pixbuf = node.icon ? pixbuf_of(*node.icon) : nullptr;
        if (pixbuf) {
            gtk_image_set_from_pixbuf(GTK_IMAGE(view.image), pixbuf);
            g_object_unref(pixbuf);
        } else {
            gtk_image_clear(GTK_IMAGE(view.image));
        }
    }
}

// Searches depth first, so the web view is found whether it is the window's direct child or sits
// inside the box under a menu bar.
WebKitWebView* find_web_view(GtkWidget* widget) {
    if (!widget) return nullptr;
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
    g_list_free(children);
    return found;
}

// Window actions are done here and return at once. The editing commands only pick their command
// name and break out, to run on the window's web view below. If the window is gone, the editing
// and maximize or fullscreen toggles do nothing, and the results of the App calls are discarded.
void run_predefined(const MenuTarget& target, Predefined item) {
    App& app = *target.app;
    auto* window = static_cast<GtkWindow*>(app.native_window_handle(target.label));
    const char* editing = nullptr;
    switch (item) {
        case Predefined::separator:
            return;
        case Predefined::copy:
            editing = WEBKIT_EDITING_COMMAND_COPY;
            break;
        case Predefined::cut:
            editing = WEBKIT_EDITING_COMMAND_CUT;
            break;
        case Predefined::paste:
            editing = WEBKIT_EDITING_COMMAND_PASTE;
            break;
        case Predefined::select_all:
            editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
            break;
        case Predefined::undo:
            editing = WEBKIT_EDITING_COMMAND_UNDO;
            break;
        case Predefined::redo:
            editing = WEBKIT_EDITING_COMMAND_REDO;
            break;
        case Predefined::minimize:
            (void)app.minimize_window(target.label);
            return;
        case Predefined::maximize:
            if (window) {
                if (gtk_window_is_maximized(window))
                    gtk_window_unmaximize(window);
                else
                    gtk_window_maximize(window);
            }
            return;
        case Predefined::fullscreen:
            if (window) {
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
                if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
                    gtk_window_unfullscreen(window);
                else
                    gtk_window_fullscreen(window);
            }
            return;
        case Predefined::hide:
            (void)app.hide_window(target.label);
            return;
        case Predefined::close_window:
            (void)app.close_window(target.label);
            return;
        case Predefined::quit:
            app.exit(0);
            return;
    }
    // Only the editing cases reach this line, and each of them has set `editing`.
    if (WebKitWebView* view = window ? find_web_view(GTK_WIDGET(window)) : nullptr)
        webkit_web_view_execute_editing_command(view, editing);
}

// Ignored while syncing or after the widget is destroyed. Both shared pointers are copied first
// because refresh_node or a predefined action such as closing the window can destroy this widget
// and reset the view's fields mid-call. A check item takes its new state from the toggled widget,
// and refresh_node pushes it to every other widget showing the same node. Predefined items run
// their action; all others emit "menu-event" with the node id to the target window.
void on_activate(GtkMenuItem*, gpointer data) {
    auto* view = static_cast<MenuView*>(data);
    if (syncing || view->dead || !view->node) return;
    std::shared_ptr<MenuNode> node = view->node;
    std::shared_ptr<MenuTarget> target = view->target;
    if (node->kind == MenuKind::check) {
        node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(view->widget));
        refresh_node(*node);
    }
    if (node->kind == MenuKind::predefined) return run_predefined(*target, node->predefined);
    target->app->emit_to(target->label, "menu-event", json::Json{{"id", node->id}});
}

// Detaches the view from its node without freeing it; the memory goes with the widget's object
// data. Removing it from node->views keeps refreshes away from the dying widget, and `dead` makes
// a repeated destroy harmless.
void on_destroy(GtkWidget*, gpointer data) {
    auto* view = static_cast<MenuView*>(data);
    if (view->dead) return;
    view->dead = true;
    if (view->node) std::erase(view->node->views, view);
    view->node.reset();
    view->target.reset();
}

// Attaches a new view to a widget; the view goes with the widget.
MenuView* attach_view(GtkWidget* widget, const std::shared_ptr<MenuNode>& node,
                      const std::shared_ptr<MenuTarget>& target, GtkAccelGroup* group) {
    // The widget's object data owns the view and deletes it when that data is released; the node
    // only keeps a raw pointer, which on_destroy removes.
    auto* view = new MenuView;
    view->widget = widget;
    view->node = node;
    view->target = target;
    view->group = group;
    g_object_set_data_full(G_OBJECT(widget), kViewKey, view,
                           [](gpointer v) { delete static_cast<MenuView*>(v); });
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), view);
    node->views.push_back(view);
    return view;
}

// Declared ahead because fill and build_item call each other to build nested submenus.
GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, const std::shared_ptr<MenuTarget>& target,
                      GtkAccelGroup* group);

// Appends one new widget per item, in the record's order; view.shell must already be set.
void fill(MenuView& view) {
    for (const auto& item : view.node->items)
        gtk_menu_shell_append(GTK_MENU_SHELL(view.shell), build_item(item, view.target, view.group));
}

// A separator gets a view with no group, label or activate handler, only for the destroy
// bookkeeping. Every other item gets a horizontal box with an optional icon and an accel label. A
// submenu builds its items recursively with the same target and group, while other kinds connect
// "activate". apply runs before showing, so the first frame already carries the record's state.
GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, const std::shared_ptr<MenuTarget>& target,
                      GtkAccelGroup* group) {
    if (node->kind == MenuKind::predefined && node->predefined == Predefined::separator) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        attach_view(separator, node, target, nullptr);
        gtk_widget_show(separator);
        return separator;
    }
    GtkWidget* item = node->kind == MenuKind::check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    MenuView* view = attach_view(item, node, target, group);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (node->kind == MenuKind::icon) {
        view->image = gtk_image_new();
        gtk_box_pack_start(GTK_BOX(box), view->image, FALSE, FALSE, 0);
    }
    view->label = gtk_accel_label_new("");
    gtk_label_set_use_underline(GTK_LABEL(view->label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(view->label), 0.0f);
    gtk_box_pack_start(GTK_BOX(box), view->label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
    if (node->kind == MenuKind::submenu) {
        view->shell = gtk_menu_new();  // its items take the window's accelerators
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), view->shell);
        fill(*view);
    } else {
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), view);
    }
    apply(*view);
    gtk_widget_show_all(item);
    return item;
}

// The root view sits on the shell itself, so refresh_items on the menu node rebuilds its top-level
// items in place.
MenuView* make_root(GtkWidget* shell, const std::shared_ptr<MenuNode>& menu,
                    const std::shared_ptr<MenuTarget>& target, GtkAccelGroup* group) {
    MenuView* view = attach_view(shell, menu, target, group);
    view->shell = shell;
    fill(*view);
    return view;
}

// Destroys the closed pop-up, then drops the extra reference taken in on_deactivate.
gboolean destroy_later(gpointer widget) {
    gtk_widget_destroy(GTK_WIDGET(widget));
    g_object_unref(widget);
    return G_SOURCE_REMOVE;
}

// A pop-up menu goes once it closes; after the activation, which the toolkit sends after closing.
void on_deactivate(GtkMenuShell* shell, gpointer) {
    // The added reference keeps the menu alive until the idle callback runs.
    g_idle_add(destroy_later, g_object_ref(shell));
}

// Takes over `menu`: the menu destroys itself after its deactivate, or is destroyed here at once
// if it did not become visible.
Status pop_up(GtkWidget* menu, GdkWindow* over, GdkRectangle* rect) {
    g_signal_connect(menu, "deactivate", G_CALLBACK(on_deactivate), nullptr);
    // A call from a page or a tray click over the bus is no toolkit event: the menu gets a pointer
    // press of its own to take its grab from.
    GdkEvent* trigger = gtk_get_current_event();
    if (!trigger) {
        // A synthetic right-button press on `over`. The event holds its own reference to the
        // window, which gdk_event_free releases later.
        trigger = gdk_event_new(GDK_BUTTON_PRESS);
        trigger->button.window = GDK_WINDOW(g_object_ref(over));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = 3;
        if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(over)))
            gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    if (rect)
        gtk_menu_popup_at_rect(GTK_MENU(menu), over, rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               trigger);
    else
        gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    // gtk_get_current_event returns a copy, so the event is freed in both cases once the pop-up
    // has used it.
    gdk_event_free(trigger);
    if (!gtk_widget_get_visible(menu)) {
        gtk_widget_destroy(menu);
        return fail("The menu could not be shown");
    }
    return {};
}

GtkWindow* window_of(App& app, const std::string& label) {
    return static_cast<GtkWindow*>(app.native_window_handle(label));
}

}  // namespace

// Iterates over a copy so that a view leaving node.views during the loop cannot break the
// iteration.
void refresh_node(MenuNode& node) {
    const std::vector<MenuView*> views = node.views;
    for (MenuView* view : views) {
        if (!view->dead) apply(*view);
    }
}

// For each live view with a shell, every child widget is destroyed, and their on_destroy detaches
// their views. The shell is then refilled from node.items. Views of items that have no shell are
// left alone.
void refresh_items(MenuNode& node) {
    const std::vector<MenuView*> views = node.views;
    for (MenuView* view : views) {
        if (view->dead || !view->shell) continue;
        GList* children = gtk_container_get_children(GTK_CONTAINER(view->shell));
        for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(children);
        fill(*view);
    }
}

// The first call moves the window's child into a new vertical box and creates the accelerator
// group. It holds a reference across the removal so the child is not destroyed when the window
// lets it go. Later calls only destroy the old bar. The new bar is moved to position 0 so it sits
// above the view, which is packed at the end, and it gets its own MenuTarget.
Status show_window_menu(App& app, const std::string& label, const std::shared_ptr<MenuNode>& menu) {
    GtkWindow* window = window_of(app, label);
    if (!window) return fail("There is no window labelled \"" + label + "\"");
    auto* wm = static_cast<WindowMenu*>(g_object_get_data(G_OBJECT(window), kWindowMenuKey));
    if (!wm) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (!child) return fail("The window shows no web view");
        auto* mark = static_cast<const char*>(g_object_get_data(G_OBJECT(child), kLabelKey));
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        g_object_set_data_full(G_OBJECT(box), kLabelKey, g_strdup(mark ? mark : label.c_str()), g_free);
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(window), child);
        gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
        g_object_unref(child);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show(box);
        wm = new WindowMenu;
        wm->box = box;
        wm->group = gtk_accel_group_new();
        gtk_window_add_accel_group(window, wm->group);
        g_object_unref(wm->group);  // the window holds it
        g_object_set_data_full(G_OBJECT(window), kWindowMenuKey, wm,
                               [](gpointer p) { delete static_cast<WindowMenu*>(p); });
    } else if (wm->bar) {
        gtk_widget_destroy(wm->bar);
        wm->bar = nullptr;
    }
    GtkWidget* bar = gtk_menu_bar_new();
    make_root(bar, menu, std::make_shared<MenuTarget>(MenuTarget{&app, label}), wm->group);
    gtk_box_pack_start(GTK_BOX(wm->box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(wm->box), bar, 0);
    gtk_widget_show(bar);
    wm->bar = bar;
    return {};
}

// Also false when no window has that label.
bool window_has_frame(App& app, const std::string& label) {
    GtkWindow* window = window_of(app, label);
    return window && gtk_window_get_decorated(window);
}

// Refused when the window has no GdkWindow or is hidden. The given point becomes a 1 by 1
// rectangle with its coordinates truncated, so (10.7, 20.2) anchors at (10, 20).
Status popup_menu(App& app, const std::string& label, const std::shared_ptr<MenuNode>& menu,
                  std::optional<std::pair<double, double>> at) {
    GtkWindow* window = window_of(app, label);
    if (!window) return fail("There is no window labelled \"" + label + "\"");
    GdkWindow* over = gtk_widget_get_window(GTK_WIDGET(window));
    if (!over || !gtk_widget_get_visible(GTK_WIDGET(window))) return fail("The window is not shown");
    GtkWidget* popup = gtk_menu_new();
    make_root(popup, menu, std::make_shared<MenuTarget>(MenuTarget{&app, label}), nullptr);
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window), nullptr);
    if (!at) return pop_up(popup, over, nullptr);
    GdkRectangle rect{static_cast<int>(at->first), static_cast<int>(at->second), 1, 1};
    return pop_up(popup, over, &rect);
}

// Physical pixels are divided by the root window's scale factor, never by less than 1; with scale
// 2, the point (200, 100) becomes (100, 50). Items still report to the window `label`.
Status popup_menu_on_screen(App& app, const std::string& label, const std::shared_ptr<MenuNode>& menu,
                            double x, double y) {
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) return fail("The menu could not be shown");
    const int scale = std::max(1, gdk_window_get_scale_factor(root));
    GtkWidget* popup = gtk_menu_new();
    make_root(popup, menu, std::make_shared<MenuTarget>(MenuTarget{&app, label}), nullptr);
    GdkRectangle rect{static_cast<int>(x / scale), static_cast<int>(y / scale), 1, 1};
    return pop_up(popup, root, &rect);
}

}  // namespace zarvel::shell::facilities
