#pragma once
// The system's handler for links and files: what a page's external link, a sign-in page or a saved
// calendar file is handed to. On Linux it is xdg-open, started with the target as its one argument
// (no shell, so a link is never read as a command), outside this program's lifetime.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::platform::links {

// The absolute path of a program found in PATH (relative entries are skipped); empty when none.
std::filesystem::path find_in_path(const std::string& name);

// Hands a link or a file to the system's handler. Fails when there is none or it cannot be started;
// how the handler itself fares is only noted in the log.
Status open_with_system(const std::string& target);

// Whether a link that a page would open in a new window or tab leaves the program for the system's
// handler: the scheme (compared without regard to case) is http, https, mailto or tel.
bool is_external_link_scheme(std::string_view scheme);

}  // namespace zarvel::platform::links
