#pragma once
// The shell's plug-ins. Each is registered by name with its default settings; the shell keeps the
// registration order.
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

Plugin notification();
Plugin opener();
Plugin process();
// Calls on_second_instance on the main thread of the running instance with the arguments and working
// folder of a later start, which ends with exit code 0.
Plugin single_instance(
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance);
Plugin updater(nlohmann::json settings);

}  // namespace zarvel::shell::plugins
