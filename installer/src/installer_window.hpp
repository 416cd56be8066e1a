#pragma once
// The installer's window: its built-in settings and the gate of its page's calls.
#include <set>
#include <string>

#include "common/result.hpp"
#include "shell/app.hpp"

namespace zarvel::installer {

inline constexpr int kInstallerWindowWidth = 760;
inline constexpr int kInstallerWindowHeight = 480;

// The one window `main`, its page and the page server.
shell::AppSettings installer_settings();
// The shell operations the page may call ("<facility>|<operation>").
const std::set<std::string>& installer_grants();
// Refuses calls from other pages, and operations that are not granted to `main`.
Status check_installer_call(const shell::InvokeCall& call);
// The window mode: runs the window until it closes; 101 when it can't be set up.
int run_window_mode(int argc, char** argv);

}  // namespace zarvel::installer
