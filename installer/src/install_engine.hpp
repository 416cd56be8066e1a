#pragma once
// Installing, updating and repairing the desktop program in one folder for the current user.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::installer {

// The carried desktop program, byte for byte.
std::span<const unsigned char> carried_program();

// Whether a desktop program of this user is running (its single-instance lock is held).
bool desktop_program_running();

// The runtime the desktop program's windows need: true when its library loads.
bool webview2_runtime_installed();
// Succeeds when the runtime is there; otherwise one sentence naming the package to install.
Status ensure_webview2_runtime();

struct InstallHooks {
    // Sleeps between rename attempts (tests pass a recorder).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Whether the desktop program runs (tests pass a fake).
    std::function<bool()> program_running;
    // How long a run waits for another installer to finish.
    std::chrono::milliseconds lock_wait{60000};
};

// Writes the payload to the staging file and moves it over the program file in at most 30 attempts.
Status replace_program_file(std::string_view folder, std::string_view program, std::span<const unsigned char> payload,
                            const InstallHooks& hooks = {});

// The whole install: folder rule, existing installation, program file, uninstaller, records, launchers
// and the start-up choice. One run at a time per user.
Status run_install(std::string_view folder, bool desktop_shortcut, bool launch_at_startup, bool is_update,
                   const InstallHooks& hooks = {});

// One installer or uninstaller at a time per user: held for the run.
class SetupLock {
public:
    static Result<SetupLock> take(std::chrono::milliseconds wait);
    SetupLock(SetupLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SetupLock& operator=(SetupLock&&) = delete;
    ~SetupLock();

private:
    explicit SetupLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The running program's own file.
Result<std::string> own_program_path();

}  // namespace zarvel::installer
