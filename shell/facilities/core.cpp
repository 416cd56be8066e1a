#include "shell/facilities.hpp"

namespace zarvel::shell::facilities {

Status register_core_facilities(App&) {
    return {};
}

}  // namespace zarvel::shell::facilities
