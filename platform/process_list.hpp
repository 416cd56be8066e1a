#pragma once
// The running processes of the session, read from the kernel's process folder: a snapshot of ids and
// executable names, and per process its image path and start time. Programs run under Wine or Proton
// report their Windows executable, as a Windows system would. Reads are bounded and never block;
// whatever cannot be read is left out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::platform::process_list {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;  // executable file name as the process shows it (never empty)
};

// Every process with an executable name, in ascending id order (id 0 never).
std::vector<ProcessEntry> list_processes();

struct ProcessImage {
    // The image path for comparing: the Linux path of the executable, or for a Windows program the
    // path Wine reports ("C:\Games\Foo.exe"; drive Z:, Wine's view of "/", becomes the Linux path).
    std::optional<std::string> path;
    // The same file as a path this process can open, when one is known.
    std::optional<std::filesystem::path> file;
    // Start time in Unix milliseconds.
    std::optional<std::uint64_t> started_ms;
};

ProcessImage query_process(std::uint32_t pid);

// The executable name rule on a process's parts: the last component of argv[0] when it ends in
// ".exe" (any case), else the last component of the executable link, else the command name.
std::string executable_name(std::string_view argv0, std::string_view exe_link, std::string_view comm);

// Start time from the start field of the stat line (clock ticks after boot), the boot time in
// seconds and the ticks per second; none when the line cannot be read.
std::optional<std::uint64_t> start_time_ms(std::string_view stat_line, std::uint64_t boot_seconds,
                                           std::uint64_t ticks_per_second);

// The folder read instead of /proc (tests); none restores /proc.
void set_root(std::optional<std::filesystem::path> root);
std::filesystem::path root();

}  // namespace zarvel::platform::process_list
