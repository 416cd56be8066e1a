#pragma once
// Looking at processes from a test: their state, their process group, and waiting for a condition.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarvel::test {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', …), or 0 when there is no such process.
inline char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

inline bool alive(int pid) {
    const char s = process_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// Living processes whose process group is pgid.
inline std::vector<int> group_members(int pgid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid, group;
        if (!(rest >> state >> ppid >> group)) continue;
        if (group == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
    }
    return out;
}

// Polls until the condition holds; false when it still does not after the limit.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace zarvel::test
