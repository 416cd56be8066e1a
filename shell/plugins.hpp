#pragma once
// The shell's plug-ins. Each is registered by name with its default settings; the shell keeps the
// registration order.
//
// Operations the plug-ins register (pages call them by key through the bridge; the access gate has
// already let the call through):
//   "opener|open_url" {url}             opens an http, https or mailto link with the desktop's handler
// The opener also takes every page's new-window requests (see external_link).
//   "opener|reveal_item_in_dir" {path}  shows a file or folder in the file manager
//   "process|restart"                   starts the program again and ends this one
// The updater's operations are registered by its own plug-in (desktop/src/lib/updater).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace zarvel::shell::plugins {

inline constexpr const char* kNotification = "notification";
inline constexpr const char* kOpener = "opener";
inline constexpr const char* kProcess = "process";
inline constexpr const char* kSingleInstance = "single-instance";
inline constexpr const char* kUpdater = "updater";

// A restarted program waits, before it takes the single-instance lock, until the process named by
// this variable (the one that restarted it) has ended; it then removes the variable.
inline constexpr const char* kRestartAfterVariable = "ZARVEL_RESTART_AFTER_PID";

// How the program is started again: this program's file, its arguments (argv[0] first) and its
// environment with kRestartAfterVariable naming this process.
struct RestartLaunch {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::string> environment;  // "NAME=value"
};
Result<RestartLaunch> restart_launch();
// Starts the launch as a process of its own (not ended with this one).
Status start_detached(const RestartLaunch& launch);
// Waits (at most a minute) for the process named by kRestartAfterVariable to end, then removes the
// variable. Does nothing without it. Called at build time by the process and single-instance plug-ins.
void wait_for_restarting_process();

// Whether the opener may hand this link to the desktop: an absolute http, https or mailto URL. The
// normalised URL, or the refusal.
Result<std::string> openable_link(const json::Json& url);
// Whether a link that a page would open in a new window or tab goes to the system's handler: an
// absolute http or https URL with a host, or a mailto or tel URL. The normalised URL, or the refusal.
Result<std::string> external_link(const std::string& url);

Plugin notification();
Plugin opener();
// `start` starts the program again for "process|restart" (start_detached; tests put a recorder here).
Plugin process(std::function<Status(const RestartLaunch&)> start = start_detached);
// Calls on_second_instance on the main thread of the running instance with the arguments and working
// folder of a later start, which ends with exit code 0.
Plugin single_instance(
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance);

}  // namespace zarvel::shell::plugins
