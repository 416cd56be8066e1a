#include "desktop/src/lib/own_session_bus.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "common/log.hpp"

namespace zarvel::lib {

namespace {

constexpr int kAddressWaitMs = 5000;

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in >> id && id.size() == 32) return id;
    }
    return {};
}

// The user's bus of a systemd user session, which GLib and libdbus take before starting one.
bool runtime_bus_exists() {
    const std::string dir = env_text("XDG_RUNTIME_DIR");
    if (dir.empty()) return false;
    struct stat st {};
    return ::stat((dir + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// Whether dbus-launch would start a bus for the display: it does only with a machine id, and not
// when the display already has one for this user (the owner of its selection), which is then used.
bool autolaunch_would_start_a_bus() {
    const std::string id = machine_id();
    if (id.empty()) return false;
    passwd* user = ::getpwuid(::getuid());
    if (!user || !user->pw_name) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const std::string name = std::string("_DBUS_SESSION_BUS_SELECTION_") + user->pw_name + "_" + id;
    const Atom selection = XInternAtom(display, name.c_str(), False);
    const bool owned = XGetSelectionOwner(display, selection) != None;
    XCloseDisplay(display);
    return !owned;
}

// The first line the daemon writes on fd, within the wait; empty when none came.
std::string read_address(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAddressWaitMs);
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 4096) return {};
    }
    text.erase(text.find('\n'));
    return text;
}

}  // namespace

void start_own_session_bus_if_none() {
    std::string address = env_text("DBUS_SESSION_BUS_ADDRESS");
    if (const std::string own = env_text(kOwnSessionBusVariable); !own.empty()) {
        // Inherited from the start that made it (and whose bus has ended with it).
        ::unsetenv(kOwnSessionBusVariable);
        if (address == own) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            address.clear();
        }
    }
    if (!address.empty() || env_text("DISPLAY").empty()) return;
    if (runtime_bus_exists() || !autolaunch_would_start_a_bus()) return;
    gchar* daemon = g_find_program_in_path("dbus-daemon");
    if (!daemon) return;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        g_free(daemon);
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The daemon ends when the program's main thread does: a quit, a kill or a crash.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        if (fds[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (::dup2(fds[1], 3) < 0)
            ::_exit(127);
        // Not close-on-exec: when 0 or 1 was closed, /dev/null opens there and must stay open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (null > 2) ::close(null);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(daemon, "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    g_free(daemon);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return;
    }
    const std::string bus = read_address(fds[0]);
    ::close(fds[0]);
    if (bus.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        diag("session-bus", "no session bus: the program's own bus did not start");
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    ::setenv(kOwnSessionBusVariable, bus.c_str(), 1);
}

}  // namespace zarvel::lib
