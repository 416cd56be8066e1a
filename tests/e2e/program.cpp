/*
 * Starts a program with posix_spawn, with the test process's environment merged with overrides,
 * stdin from /dev/null and stderr into a pipe. A reader thread drains that pipe into a buffer
 * under the mutex and signals the condition variable on each read and at end of input, which is
 * what wait_for_line waits on. wait_exit polls waitpid and keeps the exit code, and running and
 * send_signal both go through it. The destructor kills a still-running program before it joins the
 * reader.
 */
#include "tests/e2e/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace zarvel::test {

Program::Program(const std::filesystem::path& path, const Env& extra, const std::vector<std::string>& args) {
    // A map, so that an override replaces an inherited entry of the same name; an empty override
    // value, such as {"NO_AT_BRIDGE", ""}, removes it instead.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : extra) {
        if (value.empty())
            env.erase(name);
        else
            env[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    // O_CLOEXEC keeps the read end out of the child; the write end reaches it only as stderr
    // through the dup2 action. If pipe2 fails, pid_ stays -1, no reader starts and running() is
    // false.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string program = path.string();
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_stderr(fd); });
}

Program::~Program() {
    if (running()) {
        send_signal(SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
}

void Program::read_stderr(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            eof_ = true;
            cv_.notify_all();
            break;
        }
        stderr_.append(buffer, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
    ::close(fd);
}

std::optional<std::string> Program::wait_for_line(const std::string& text,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
        std::size_t start = 0;
        while (start < stderr_.size()) {
            auto end = stderr_.find('\n', start);
            // A trailing line without its newline is not matched until the newline arrives.
            if (end == std::string::npos) break;  // only whole lines
            std::string line = stderr_.substr(start, end - start);
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
            start = end + 1;
        }
        // At end of input the wait stops even without a match, and found stays empty.
        return eof_;
    });
    return found;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
    // The code is kept because a reaped pid cannot be waited for again.
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A program killed by SIGKILL (9) gives 128 + 9 = 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Program::running() {
    return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0));
}

void Program::send_signal(int signal) {
    if (running()) ::kill(pid_, signal);
}

std::string Program::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

}  // namespace zarvel::test
