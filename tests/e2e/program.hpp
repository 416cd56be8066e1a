#pragma once
// Starts a program for an end-to-end test, with the test's environment plus extras, and collects
// what it writes on stderr.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarvel::test {

class Program {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;
    // Starts path with this process's environment, overridden by extra (an empty value unsets), and
    // the arguments args.
    Program(const std::filesystem::path& path, const Env& extra, const std::vector<std::string>& args = {});
    ~Program();  // kills the program if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for a stderr line that contains text; the line, or nothing on time-out or exit.
    std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the program to end; its exit code (128 + n for signal n), or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void send_signal(int signal);
    std::string stderr_text();

private:
    void read_stderr(int fd);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string stderr_;
    bool eof_ = false;
};

// Waits until pred() holds (checked every 50 ms) or the time-out passes; answers pred().
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

}  // namespace zarvel::test
