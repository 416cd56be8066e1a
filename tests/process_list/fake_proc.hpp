/*
 * Builds a throwaway directory shaped like /proc under /tmp for the process list tests. The
 * constructor makes a unique root with a top-level stat file holding a btime line. add writes one
 * pid folder per Process, remove deletes one, and the destructor removes the whole tree.
 */
#pragma once
// A fake process folder: one subfolder per process with cmdline, comm, stat, environ and an exe link.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zarvel::testing {

class FakeProc {
public:
    FakeProc() {
        char pattern[] = "/tmp/zarvel-proc-XXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique suffix.
        root_ = ::mkdtemp(pattern);
        // btime 1700000000 is the boot time in seconds that start times are added to: the tests
        // expect 1'700'000'000'000 ms plus the start offset.
        write(root_ / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    }
    ~FakeProc() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

    struct Process {
        std::uint32_t pid = 0;
        std::vector<std::string> argv;
        std::string exe;  // link target; empty for none
        std::string comm;
        // In clock ticks; it becomes field 22 of the pid's stat line.
        std::uint64_t start_ticks = 0;
        std::vector<std::string> environ;
    };
    void add(const Process& p) {
        const auto dir = root_ / std::to_string(p.pid);
        std::filesystem::create_directories(dir);
        std::string cmdline;
        // Like the real cmdline, each argument ends in a NUL, so an empty argv gives an empty
        // file.
        for (const auto& a : p.argv) cmdline += a + '\0';
        write(dir / "cmdline", cmdline);
        write(dir / "comm", p.comm + "\n");
        // The fields are filler except for pid, comm and start_ticks. Counting comm as field 2,
        // start_ticks lands in field 22.
        write(dir / "stat", std::to_string(p.pid) + " (" + p.comm +
                                ") S 1 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " +
                                std::to_string(p.start_ticks) + " 1000 100\n");
        std::string env;
        for (const auto& e : p.environ) env += e + '\0';
        write(dir / "environ", env);
        // The link is made only when exe is set, and its target need not exist.
        if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
    }
    void remove(std::uint32_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

    // Static and creating parent folders, so tests can also place arbitrary files, such as a
    // non-process folder.
    static void write(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

private:
    std::filesystem::path root_;
};

}  // namespace zarvel::testing
