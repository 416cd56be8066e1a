/*
 * Starts programs that keep running after the installer exits by forking twice. A helper child
 * starts its own session, forks the real child and exits at once, so the installer reaps only the
 * helper and the system adopts the grandchild. A close-on-exec pipe carries back an errno if the
 * grandchild's fork or execve fails. A successful execve closes the write end, so the parent reads
 * end-of-file and reports success. launch_app finds the installed executable in a folder and
 * starts it this way with no arguments.
 */
#include "installer/src/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer/src/folder_rules.hpp"
#include "installer/src/records.hpp"

// Passed to execve so the started program inherits this process's environment.
extern char** environ;

namespace zarvel::installer {

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
    // Everything the children touch is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argv_text's buffers, so argv_text must not change after this loop.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2];
    // O_CLOEXEC closes the write end on a successful exec; that end-of-file is how the parent
    // tells success from failure.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text());

    pid_t helper = ::fork();
    if (helper < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(os_error_text(e));
    }
    if (helper == 0) {
        ::close(report[0]);
        // The started program gets default signal handling and an empty mask, not ours.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        pid_t child = ::fork();
        if (child < 0) {
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(1);
        }
        if (child == 0) {
            // Signals whose handling can't be changed make signal() fail; those failures are
            // ignored.
            for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
            ::execve(program.c_str(), argv.data(), environ);
            int e = errno;
            (void)!::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    // Waits only for the helper, which exits right after its fork, retrying when a signal
    // interrupts the wait.
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    int child_error = 0;
    ssize_t n;
    do {
        // Blocks until the grandchild either execs, giving 0 bytes, or writes its errno.
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // Only a full int counts as an error: for example, a missing program gives ENOENT and "... (os
    // error 2)". End-of-file or a short read is success.
    if (n == static_cast<ssize_t>(sizeof child_error)) return fail(os_error_text(child_error));
    return {};
}

Status launch_app(std::string_view folder) {
    const std::string program = find_app_executable(trim_folder_argument(folder));
    if (auto st = start_detached(program, {}); !st) return fail("Couldn't launch Zarvel: " + st.error());
    return {};
}

}  // namespace zarvel::installer
