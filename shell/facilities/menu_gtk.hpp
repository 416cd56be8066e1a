#pragma once
// The GTK widgets that show menu records: a window's menu bar, pop-up menus, and the updates that keep
// every widget of a record in step with it. Main thread; GTK backend only.
#include <memory>
#include <string>

#include "common/result.hpp"
#include "shell/facilities/menu_model.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::shell::facilities {

// Where the widgets of one menu send their activations: "menu-event" {id} to the window `label`.
struct MenuTarget {
    App* app = nullptr;
    std::string label;
};

// After a change of the node's own text, state, accelerator or icon.
void refresh_node(MenuNode& node);
// After a change of the node's list of items.
void refresh_items(MenuNode& node);

// Shows `menu` as the menu bar of the GTK window of `label` (replacing the one it had). The web view
// moves into a vertical box under the bar; the box carries the window's label mark as the view does.
Status show_window_menu(App& app, const std::string& label, const std::shared_ptr<MenuNode>& menu);
// Whether the GTK window of `label` has a frame (undecorated windows, such as panels and overlays,
// get no application menu bar).
bool window_has_frame(App& app, const std::string& label);
// Pops `menu` up over the window `label`: at (x, y) in the window's coordinates, or at the pointer.
Status popup_menu(App& app, const std::string& label, const std::shared_ptr<MenuNode>& menu,
                  std::optional<std::pair<double, double>> at);
// Pops `menu` up at a point of the screen in physical pixels (tray icons); items report to `label`.
Status popup_menu_on_screen(App& app, const std::string& label, const std::shared_ptr<MenuNode>& menu,
                            double x, double y);

}  // namespace zarvel::shell::facilities
