#include "shell/facilities.hpp"

namespace zarvel::shell::facilities {

Status register_menu_tray_facilities(App&) {
    return {};
}

}  // namespace zarvel::shell::facilities
