#pragma once
// Starting programs that outlive the installer.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::installer {

// Starts program with args (argv[0] is the program path) in this process's folder and environment,
// without waiting for it and without leaving a child to reap: it is started by a short-lived helper
// and belongs to the system once that helper has ended. The error is the system's text,
// "<message> (os error <n>)", when the program could not be executed.
Status start_detached(const std::string& program, const std::vector<std::string>& args);

// Starts the installed program in folder without arguments: "Couldn't launch Zarvel: <error>".
Status launch_app(std::string_view folder);

}  // namespace zarvel::installer
