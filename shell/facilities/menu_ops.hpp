#pragma once
// The menu operations pages call ("menu|create", "menu|append", …) and what the tray needs of them.
#include <memory>

#include "common/json.hpp"

#include "common/result.hpp"
#include "shell/facilities/menu_model.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::shell::facilities {

Status register_menu_operations(App& app);

// The menu or submenu an argument names by its resource number.
Result<std::shared_ptr<MenuNode>> menu_argument(App& app, const json::Json& value,
                                                const std::string& operation, const std::string& key);

}  // namespace zarvel::shell::facilities
