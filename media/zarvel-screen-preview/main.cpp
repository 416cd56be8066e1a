// zarvel-screen-preview: the share preview host. It reads one JSON start line ({audio, codec,
// exclude_pid, window, window_pid}), reports its state as one JSON object per line, and stops at an
// empty line or at the end of its input.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>

#include "common/json.hpp"

namespace {

void status(const zarvel::json::Json& line) {
    std::cout << zarvel::json::dump(line) << '\n' << std::flush;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::string line;
    bool started = false;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (started) continue;
        auto start = zarvel::json::parse_strict(line);
        const auto* codec = start ? zarvel::json::member(*start, "codec") : nullptr;
        if (!start || !start->is_object() || !codec || !codec->is_string() ||
            (*codec != "h264" && *codec != "hevc")) {
            status({{"state", "failed"}, {"error", "Invalid preview request"}});
            return 1;
        }
        const auto* window = zarvel::json::member(*start, "window");
        started = true;
        status({{"state", "running"},
                {"codec", *codec},
                {"source", window && !window->is_null() ? "window" : "generated"}});
    }
    status({{"state", "stopped"}});
    return 0;
}
