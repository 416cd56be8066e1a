#pragma once
// What the native RTC tests share: a TURN relay (coturn) on a free 127.0.0.1 port with a credential
// made for the run, child processes, and a look at this process's thread names.
#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop/src/native_webrtc/records.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {

// Starts argv[0] from PATH with stdout and stderr into log_path (/dev/null when empty).
pid_t spawn_process(std::vector<std::string> argv, const std::string& log_path = {}, int stdin_fd = -1,
                    int stdout_fd = -1);
void stop_process(pid_t pid);

// A thread of this process whose name (as Linux keeps it, at most 15 bytes) is `name`.
bool thread_named(const std::string& name);

class TurnServer {
public:
    TurnServer();
    ~TurnServer();
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& credential() const { return credential_; }
    std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }
    native_webrtc::ZarvelIceServer server() const { return {{url()}, user_, credential_}; }
    // The relay as webrtcbin's TURN setting takes it.
    std::string stack_uri() const;

private:
    TempDir dir_;
    std::string user_ = "zarvel-test";
    std::string credential_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zarvel::test
