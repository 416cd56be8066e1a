#pragma once
// The tray operations pages call ("tray|create", "tray|set_tooltip", …).
#include "common/result.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::shell::facilities {

// Under the GTK backend each visible tray record has a platform tray icon; the headless backend
// keeps the records only.
Status register_tray_operations(App& app);

}  // namespace zarvel::shell::facilities
