#pragma once
// A desktop keyring (gnome-keyring's Secret Service) that a test starts, stops, pauses and resumes on
// the private session bus that tests/protect/with_private_bus.sh gives it. The bus starts nothing by
// itself, so while the keyring is stopped no Secret Service answers at all. It keeps its keyrings in
// the test's HOME.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace zarvel::test {

class KeyringDaemon {
public:
    KeyringDaemon() = default;
    ~KeyringDaemon() { stop(); }
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // Starts the daemon with an unlocked keyring and waits (up to 20 s) until it owns its bus name.
    bool start() {
        int in[2];
        if (::pipe(in) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                     "--components=secrets", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        (void)!::write(in[1], "pw", 2);
        ::close(in[1]);
        for (int i = 0; i < 400; ++i) {
            if (owned()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Until the bus has seen the name go, a caller could still reach the old owner.
        for (int i = 0; i < 200 && owned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A hung keyring: it keeps its bus name and never answers.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // Whether anything owns the Secret Service's name on the session bus just now.
    static bool owned() {
        FILE* p = ::popen(
            "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
            "r");
        if (!p) return false;
        char buf[128] = {};
        std::string out;
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
        return out.find("true") != std::string::npos;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace zarvel::test
