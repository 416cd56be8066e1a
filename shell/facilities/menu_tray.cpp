/*
 * Registers the menu operations and then the tray operations, stopping at the first registration
 * that fails.
 */
#include "shell/facilities.hpp"
#include "shell/facilities/menu_ops.hpp"
#include "shell/facilities/tray_ops.hpp"

namespace zarvel::shell::facilities {

Status register_menu_tray_facilities(App& app) {
    if (auto ok = register_menu_operations(app); !ok) return ok;
    return register_tray_operations(app);
}

}  // namespace zarvel::shell::facilities
