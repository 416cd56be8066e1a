// A scriptable preview host for the tests. It reads the start line, then runs the steps of the script
// in $ZARVEL_TEST_PREVIEW_SCRIPT, one a line:
//   echo-start        writes {"line": <the start line without its line feed>, "state": "started"}
//   emit TEXT         writes TEXT and a line feed
//   pad N             writes {"pad":"xx…","state":"padded"} of exactly N bytes with its line feed
//   raw TEXT          writes TEXT without a line feed
//   sleep MS          waits
//   wait-stop         reads its input until an empty line or its end
//   late MS TEXT      leaves a process behind that writes TEXT and a line feed after MS, still holding
//                     the output after this one ended
//   exit N            ends with that code (the script's end ends with 0)
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) std::_Exit(3);
        done += static_cast<std::size_t>(n);
    }
}

std::string read_line() {
    std::string line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string start = read_line();
    const char* script = std::getenv("ZARVEL_TEST_PREVIEW_SCRIPT");
    std::istringstream steps(script ? script : "");
    for (std::string step; std::getline(steps, step);) {
        const auto space = step.find(' ');
        const std::string op = step.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
        if (op == "echo-start") {
            put("{\"line\":" + quoted(start) + ",\"state\":\"started\"}\n");
        } else if (op == "emit") {
            put(arg + "\n");
        } else if (op == "raw") {
            put(arg);
        } else if (op == "pad") {
            const std::string head = "{\"pad\":\"", tail = "\",\"state\":\"padded\"}\n";
            put(head + std::string(std::stoul(arg) - head.size() - tail.size(), 'x') + tail);
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(arg)));
        } else if (op == "wait-stop") {
            while (true) {
                char c;
                const ssize_t n = ::read(STDIN_FILENO, &c, 1);
                if (n <= 0 || c == '\n') break;
            }
        } else if (op == "late") {
            const auto gap = arg.find(' ');
            const auto ms = std::stoul(arg.substr(0, gap));
            const std::string text = arg.substr(gap + 1) + "\n";
            if (::fork() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                put(text);
                std::_Exit(0);
            }
        } else if (op == "exit") {
            return std::stoi(arg);
        }
    }
    return 0;
}
