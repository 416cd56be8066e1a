#include "tests/native_webrtc/rtc_test_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "desktop/src/native_webrtc/relay.hpp"

extern char** environ;

namespace zarvel::test {

pid_t spawn_process(std::vector<std::string> args, const std::string& log_path, int stdin_fd, int stdout_fd) {
    const int log = ::open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC,
                           0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    return rc == 0 ? pid : -1;
}

void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool thread_named(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) found = true;
    }
    ::closedir(dir);
    return found;
}

namespace {

int free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace

TurnServer::TurnServer() {
    std::array<std::uint8_t, 12> raw{};
    random_bytes(raw);
    credential_ = hex_lower(raw) + "%:/@ ";  // characters a TURN URI must escape
    port_ = free_udp_port();
    const std::string log = (dir_.path() / "turn.log").string();
    pid_ = spawn_process({"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                          "--listening-port=" + std::to_string(port_), "--lt-cred-mech", "--realm=zarvel.test",
                          "--user=" + user_ + ":" + credential_, "--no-tls", "--no-dtls", "--no-tcp", "--no-cli",
                          "--allow-loopback-peers", "--min-port=" + std::to_string(port_ + 1),
                          "--max-port=" + std::to_string(port_ + 200), "--log-file=stdout", "--simple-log",
                          "--pidfile=" + (dir_.path() / "turn.pid").string()},
                         log);
    for (int i = 0; i < 100; ++i) {
        if (read_file(log).find("Total General servers") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "coturn did not start: " << read_file(log);
}

TurnServer::~TurnServer() {
    stop_process(pid_);
}

std::string TurnServer::stack_uri() const {
    return *native_webrtc::stack_turn_uri({url(), user_, credential_});
}

}  // namespace zarvel::test
