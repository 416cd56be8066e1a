#pragma once
// Removing an installation this installer made.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zarvel::installer {

struct UninstallOutcome {
    int exit_code = 0;
    std::string error;  // shown once when exit_code is 1
};

struct UninstallHooks {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<bool()> program_running;
    // This program's own file (tests name a stand-in).
    std::function<std::optional<std::string>()> own_path;
    std::chrono::milliseconds lock_wait{60000};
};

// The uninstall mode without its message box: run from inside the install folder it starts a copy
// of itself from a private temporary folder and ends; run from outside it removes the installation.
UninstallOutcome uninstall(const std::optional<std::string>& folder_argument, const UninstallHooks& hooks = {});

}  // namespace zarvel::installer
