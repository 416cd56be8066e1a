/*
 * Opens links and files with xdg-open and checks link schemes. open_with_system looks xdg-open up
 * in PATH and starts it through process::spawn, detached from this program's lifetime. A detached
 * thread then waits for it and logs a nonzero exit, so the caller gets an answer as soon as the
 * start succeeds or fails. is_external_link_scheme is a separate case-insensitive comparison.
 */
#include "platform/links.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "platform/process.hpp"

namespace zarvel::platform::links {

namespace process = zarvel::platform;

namespace fs = std::filesystem;

fs::path find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Empty names and names with a slash are refused, so only bare program names are searched.
    if (!path || name.empty() || name.find('/') != std::string::npos) return {};
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty or relative entries are skipped: for "/usr/bin::bin:/bin" only /usr/bin and /bin
        // are checked.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            std::error_code ec;
            // The file must be a regular file that is executable for the real user; an error while
            // checking counts as not found.
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        // npos means this was the last entry.
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

Status open_with_system(const std::string& target) {
    const fs::path program = find_in_path("xdg-open");
    if (program.empty()) return fail("No program to open links is installed");
    process::SpawnOptions options;
    options.program_path = program;
    options.arg0 = "xdg-open";
    options.args = {target};
    options.stderr_fd = STDERR_FILENO;
    // The browser or mail program it starts belongs to the desktop, not to this program.
    options.end_with_parent = false;
    auto child = process::spawn(options);
    if (!child) {
        diag("links", "xdg-open could not be started: " + child.error());
        return fail("The link could not be opened");
    }
    // Reaped once it ends, with its outcome noted.
    std::thread([started = std::move(*child)]() mutable {
        const int code = started.wait();
        if (code != 0) diag("links", "xdg-open ended with code " + std::to_string(code));
    }).detach();
    return {};
}

bool is_external_link_scheme(std::string_view scheme) {
    auto same = [scheme](std::string_view name) {
        if (scheme.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = scheme[i];
            // Only ASCII capitals are folded, so "HTTPS" matches; a trailing colon, as in
            // "https:", does not.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != name[i]) return false;
        }
        return true;
    };
    return same("http") || same("https") || same("mailto") || same("tel");
}

}  // namespace zarvel::platform::links
