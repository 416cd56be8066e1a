#pragma once
// The window operations of native_frame.hpp on a GTK 3 window (X11). Main thread only.
#include <string>

#include "common/result.hpp"
#include "desktop/src/native_frame/native_frame.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::native_frame {

// The GTK window that shows the shell window `label`, or the reason there is none (a headless
// application has no native windows).
Result<NativeHandle> find_native_window(shell::App& app, const std::string& label);

// The pop-out's operations on that window. Sizes and positions in physical pixels are the logical
// ones times the window's scale factor. On a shown window each operation waits (at most about a
// second) until the window manager has carried it out, dispatching the main context meanwhile;
// queries first process what is pending.
WindowOps gtk_window_ops(NativeHandle window);

// Installs the frame procedure once per window, keyed by (kFrameProcedure, kFrameSubclassId): a
// second call keeps the one installation. Destroying the window removes it.
Status install_gtk_frame(NativeHandle window);
// How many frame procedures are connected to the window (0 or 1), for the checks.
int gtk_frame_installations(NativeHandle window);
Status set_gtk_decorations(NativeHandle window, bool on);

}  // namespace zarvel::native_frame
