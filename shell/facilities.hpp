#pragma once
// The shell's own facilities that pages may call by operation key ("<facility>|<operation>"). The
// builder registers them on every application after the backend is ready; which window may call
// which of them is the access gate's decision, not theirs.
#include "common/result.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::shell::facilities {

// app, event, image, path, resources, webview and window operations.
Status register_core_facilities(App& app);
// menu and tray operations.
Status register_menu_tray_facilities(App& app);

}  // namespace zarvel::shell::facilities
