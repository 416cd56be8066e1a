// zarvel-test-endpoint: speaks the room endpoint's frame protocol, and does what each command's `op`
// tells it, so that a test can produce every reply and every misbehaviour of an endpoint:
//
//   echo                       {"bytes": size of the command frame, "frames": frames read so far}
//   reply {frame}              writes `frame` (any JSON) as the reply frame, unchanged
//   raw {length, text, then}   writes the 4-byte `length`, then `text`; then "exit", "close" (its
//                              output) or nothing
//   pad {size}                 an ok reply padded with spaces to exactly `size` bytes
//   late {ms}                  answers after `ms` milliseconds
//   silent                     never answers
//   env                        {"env": {name: value}} of its own environment
//   pid                        {"pid", "pgid"}
//   exit {code}                ends at once without answering
//   ignore_eof                 keeps running (and ignores SIGTERM) after its input ends
//   grandchild {escape}        starts a process that holds the output pipe open and sleeps; with
//                              escape it leaves the process group and session first; answers {"pid"}
//                              (as the desktop sees it, also from inside a PID namespace)
//   spawn {count}              tries to start `count` sleeping children; answers {"started",
//                              "refused"} (starts the system refused)
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.hpp"

extern char** environ;

namespace {

using Json = zarvel::json::Json;

bool read_exact(int fd, char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

void write_exact(const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(1, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ::_exit(3);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_frame(std::uint32_t announced, const std::string& text) {
    const unsigned char head[4] = {
        static_cast<unsigned char>(announced >> 24), static_cast<unsigned char>(announced >> 16),
        static_cast<unsigned char>(announced >> 8), static_cast<unsigned char>(announced)};
    write_exact(head, 4);
    write_exact(text.data(), text.size());
}

void reply(const Json& sequence, const Json& value) {
    const std::string text = zarvel::json::dump({{"sequence", sequence}, {"ok", true}, {"value", value}});
    write_frame(static_cast<std::uint32_t>(text.size()), text);
}

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

}  // namespace

int main() {
    bool ignore_eof = false;
    std::uint64_t frames = 0;
    for (;;) {
        std::array<char, 4> head{};
        if (!read_exact(0, head.data(), 4)) break;
        const std::uint32_t n =
            (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
            (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint32_t(std::uint8_t(head[3]));
        std::string text(n, '\0');
        if (!read_exact(0, text.data(), n)) break;
        ++frames;
        auto frame = zarvel::json::parse_strict(text);
        if (!frame) return 4;
        const Json seq = (*frame)["sequence"];
        const Json& c = (*frame)["command"];
        const std::string op = c.value("op", "");
        if (op == "echo") {
            reply(seq, {{"bytes", n}, {"frames", frames}});
        } else if (op == "reply") {
            const std::string body = zarvel::json::dump(c["frame"]);
            write_frame(static_cast<std::uint32_t>(body.size()), body);
        } else if (op == "raw") {
            write_frame(c["length"].get<std::uint32_t>(), c.value("text", ""));
            const std::string then = c.value("then", "");
            if (then == "exit") return 0;
            if (then == "close") ::close(1);
        } else if (op == "pad") {
            std::string body = zarvel::json::dump({{"sequence", seq}, {"ok", true}, {"value", "padded"}});
            body.resize(c["size"].get<std::size_t>(), ' ');
            write_frame(static_cast<std::uint32_t>(body.size()), body);
        } else if (op == "late") {
            std::this_thread::sleep_for(std::chrono::milliseconds(c["ms"].get<int>()));
            reply(seq, "late");
        } else if (op == "silent") {
        } else if (op == "env") {
            Json env = Json::object();
            for (char** e = environ; *e; ++e) {
                std::string entry(*e);
                auto eq = entry.find('=');
                env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
            }
            reply(seq, {{"env", env}});
        } else if (op == "pid") {
            reply(seq, {{"pid", ::getpid()}, {"pgid", ::getpgrp()}});
        } else if (op == "exit") {
            ::_exit(c.value("code", 0));
        } else if (op == "ignore_eof") {
            ignore_eof = true;
            std::signal(SIGTERM, SIG_IGN);
            reply(seq, true);
        } else if (op == "grandchild") {
            const bool escape = c.value("escape", false);
            int report[2];
            if (::pipe(report) != 0) return 5;
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (escape) ::setsid();
                std::signal(SIGTERM, SIG_IGN);
                // /proc is the desktop's: its "self" names this process by the desktop's number.
                const int outer = std::atoi(std::filesystem::read_symlink("/proc/self").c_str());
                (void)!::write(report[1], &outer, sizeof outer);
                sleep_forever();
            }
            ::close(report[1]);
            int outer = -1;
            if (pid < 0 || !read_exact(report[0], reinterpret_cast<char*>(&outer), sizeof outer)) outer = -1;
            ::close(report[0]);
            reply(seq, {{"pid", outer}});
        } else if (op == "spawn") {
            int started = 0, refused = 0;
            for (int i = 0; i < c.value("count", 0); ++i) {
                const pid_t pid = ::fork();
                if (pid == 0) sleep_forever();
                (pid > 0 ? started : refused)++;
            }
            reply(seq, {{"started", started}, {"refused", refused}});
        } else {
            const std::string body =
                zarvel::json::dump({{"sequence", seq}, {"ok", false}, {"reason", "unknown op " + op}});
            write_frame(static_cast<std::uint32_t>(body.size()), body);
        }
    }
    if (ignore_eof) sleep_forever();
    return 0;
}
