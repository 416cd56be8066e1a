/*
 * Lists processes and describes single processes by reading the process folder, which is /proc
 * unless a test root is set. list_processes collects the numeric entries, sorts them, then reads
 * cmdline, the exe link and comm for each one and names it with executable_name. query_process
 * takes the start time from the stat line, then picks the image path. A Windows drive path in
 * argv[0] is resolved through the Wine prefix's dosdevices links, an absolute ".exe" argv[0] is
 * used as it is, and otherwise the exe link is used. Each call reads the root once, so set_root
 * affects only later calls.
 */
#include "platform/process_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace zarvel::platform::process_list {

namespace fs = std::filesystem;

namespace {

// Guards g_root, since set_root and root may be called from different threads.
std::mutex g_root_mutex;
std::optional<fs::path> g_root;

// Byte caps for read_bounded: the command line, the environment block, and small files such as
// comm and stat.
constexpr std::size_t kCmdlineMax = 65'536;
constexpr std::size_t kEnvironMax = 262'144;
constexpr std::size_t kSmallMax = 4'096;

// A file of the process folder, at most max bytes (a longer one is cut); never blocks.
std::optional<std::string> read_bounded(const fs::path& path, std::size_t max) {
    // O_NONBLOCK keeps open from waiting on a FIFO; fstat then rejects anything that is not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Most of these files are a few bytes: grow the buffer only when a read fills it.
    std::string out;
    out.resize(std::min<std::size_t>(max, 512));
    std::size_t used = 0;
    while (used < max) {
        // The buffer grows fourfold but never past max: for max 4096 it goes 512, 2048, 4096.
        if (used == out.size()) out.resize(std::min(max, out.size() * 4));
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file; on an error the bytes read so far are still returned.
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

std::optional<std::string> read_link(const fs::path& path) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    // An error or an empty target gives none.
    if (ec || target.empty()) return std::nullopt;
    return target.string();
}

std::string_view last_component(std::string_view path) {
    // Both separators count, so Wine paths with backslashes split like Linux paths.
    const auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool ends_with_exe(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    // OR-ing with 0x20 lower-cases ASCII letters, so ".EXE" and ".Exe" match, while the dot must
    // match exactly.
    return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e';
}

std::string_view first_arg(std::string_view cmdline) {
    // cmdline holds the arguments separated by NULs; text with no NUL is taken whole as argv[0].
    const auto nul = cmdline.find('\0');
    return nul == std::string_view::npos ? cmdline : cmdline.substr(0, nul);
}

// A letter, a colon and a slash of either kind, as in "C:\Games" or "d:/x".
bool is_drive_path(std::string_view p) {
    return p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

std::optional<std::string> environ_value(std::string_view environ, std::string_view name) {
    std::size_t at = 0;
    while (at < environ.size()) {
        auto end = environ.find('\0', at);
        if (end == std::string_view::npos) end = environ.size();
        const std::string_view item = environ.substr(at, end - at);
        // The first entry whose name matches exactly wins; "HOME=" yields an empty value.
        if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

std::uint64_t boot_seconds(const fs::path& base) {
    const auto stat = read_bounded(base / "stat", kCmdlineMax);
    if (!stat) return 0;
    // btime is searched after a newline, so it is never matched on the first line; 7 is the length
    // of "\nbtime ". If no number follows, 0 is returned.
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return 0;
    std::uint64_t value = 0;
    const char* first = stat->data() + at + 7;
    std::from_chars(first, stat->data() + stat->size(), value);
    return value;
}

}  // namespace

void set_root(std::optional<fs::path> r) {
    std::lock_guard lock(g_root_mutex);
    g_root = std::move(r);
}

fs::path root() {
    std::lock_guard lock(g_root_mutex);
    return g_root ? *g_root : fs::path("/proc");
}

std::string executable_name(std::string_view argv0, std::string_view exe_link, std::string_view comm) {
    const std::string_view arg_name = last_component(argv0);
    if (ends_with_exe(arg_name)) return std::string(arg_name);
    if (!exe_link.empty()) {
        std::string_view link = exe_link;
        // 10 is the length of " (deleted)", which the kernel appends to the link of a removed
        // executable.
        if (link.ends_with(" (deleted)")) link.remove_suffix(10);
        const std::string_view name = last_component(link);
        if (!name.empty()) return std::string(name);
    }
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.remove_suffix(1);
    return std::string(comm);
}

std::optional<std::uint64_t> start_time_ms(std::string_view line, std::uint64_t boot, std::uint64_t hz) {
    // The command name in parentheses may hold anything, ')' too: the fields follow the last one.
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || hz == 0) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    // Fields after the name start with the state (field 3); the start time is field 22.
    int field = 2;
    std::size_t at = 0;
    while (at < rest.size()) {
        while (at < rest.size() && rest[at] == ' ') ++at;
        // find gives npos for the last field; min clamps it to the end of rest.
        const std::size_t end = std::min(rest.find(' ', at), rest.size());
        if (at >= end) break;
        ++field;
        if (field == 22) {
            std::uint64_t ticks = 0;
            const auto r = std::from_chars(rest.data() + at, rest.data() + end, ticks);
            // The whole field must be digits. With boot 1000, ticks 250 and hz 100, the result is
            // 1000000 + 2500 = 1002500 ms.
            if (r.ec != std::errc() || r.ptr != rest.data() + end) return std::nullopt;
            return boot * 1000 + ticks * 1000 / hz;
        }
        at = end;
    }
    return std::nullopt;
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    const fs::path base = root();
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    // An unreadable root gives an empty list rather than an error.
    if (ec) return out;
    std::vector<std::uint32_t> pids;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::uint32_t pid = 0;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names made wholly of digits count, and 0 is skipped; entries such as "self" or
        // "sys" drop out here.
        if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid == 0) continue;
        pids.push_back(pid);
        if (pids.size() >= 1'000'000) break;
    }
    // Directory order is unspecified, so sorting gives the promised ascending order.
    std::sort(pids.begin(), pids.end());
    out.reserve(pids.size());
    for (const std::uint32_t pid : pids) {
        const fs::path dir = base / std::to_string(pid);
        // Unreadable parts count as empty; a process with no cmdline and no link is named by its
        // comm alone.
        const std::string cmdline = read_bounded(dir / "cmdline", kCmdlineMax).value_or("");
        const std::string link = read_link(dir / "exe").value_or("");
        const std::string comm = read_bounded(dir / "comm", kSmallMax).value_or("");
        std::string name = executable_name(first_arg(cmdline), link, comm);
        // Empty only when all three parts were empty, for example when the process ended between
        // the scan and these reads.
        if (name.empty()) continue;
        out.push_back({pid, std::move(name)});
    }
    return out;
}

ProcessImage query_process(std::uint32_t pid) {
    ProcessImage image;
    const fs::path base = root();
    const fs::path dir = base / std::to_string(pid);
    const auto stat_line = read_bounded(dir / "stat", kSmallMax);
    if (!stat_line) return image;  // gone, or never there
    // Read once per process; a failed sysconf falls back to 100 ticks per second.
    static const long hz = ::sysconf(_SC_CLK_TCK);
    // A start time of 0 is treated as unknown and left unset.
    if (auto t = start_time_ms(*stat_line, boot_seconds(base), hz > 0 ? static_cast<std::uint64_t>(hz) : 100);
        t && *t != 0)
        image.started_ms = *t;

    const std::string cmdline = read_bounded(dir / "cmdline", kCmdlineMax).value_or("");
    const std::string argv0(first_arg(cmdline));
    if (ends_with_exe(last_component(argv0)) && is_drive_path(argv0)) {
        // A Windows program: find the drive in the process's Wine prefix.
        const std::string rest = argv0.substr(3);
        std::string unix_rest = rest;
        std::replace(unix_rest.begin(), unix_rest.end(), '\\', '/');
        const auto environ = read_bounded(dir / "environ", kEnvironMax);
        std::optional<std::string> prefix = environ ? environ_value(*environ, "WINEPREFIX") : std::nullopt;
        // A WINEPREFIX that is not absolute is replaced by HOME/.wine when HOME is set.
        if (!prefix || prefix->empty() || prefix->front() != '/') {
            if (auto home = environ ? environ_value(*environ, "HOME") : std::nullopt; home && !home->empty())
                prefix = *home + "/.wine";
        }
        const char drive = static_cast<char>(argv0[0] | 0x20);
        std::optional<std::string> drive_target;
        if (prefix) {
            std::error_code ec;
            // Wine names its drive links in lower case, as "c:" under dosdevices.
            const fs::path link = fs::path(*prefix) / "dosdevices" / std::string{drive, ':'};
            fs::path target = fs::read_symlink(link, ec);
            if (!ec && !target.empty()) {
                // A relative target such as "../drive_c" is resolved against the dosdevices folder
                // and then normalized.
                if (target.is_relative()) target = link.parent_path() / target;
                drive_target = target.lexically_normal().string();
            }
        }
        if (!drive_target && drive == 'z') drive_target = "/";  // Wine's default Z: drive
        if (drive_target && (*drive_target == "/" || drive_target->empty())) {
            image.path = "/" + unix_rest;
            image.file = fs::path(*image.path);
        } else {
            // Other drives keep the Windows path for comparing; file is set only when the drive's
            // folder was found.
            image.path = argv0;
            if (drive_target) image.file = fs::path(*drive_target) / unix_rest;
        }
        return image;
    }
    // A Linux absolute argv[0] ending in ".exe" is taken as the image, ahead of the exe link.
    if (ends_with_exe(last_component(argv0)) && !argv0.empty() && argv0.front() == '/') {
        image.path = argv0;
        image.file = fs::path(argv0);
        return image;
    }
    if (auto link = read_link(dir / "exe")) {
        // Only the path is trimmed; file keeps the process's own link, which still opens a deleted
        // image.
        if (link->ends_with(" (deleted)")) link->resize(link->size() - 10);
        image.path = *link;
        // Through the process's own link the image opens even when its path is not reachable here.
        image.file = dir / "exe";
    }
    return image;
}

}  // namespace zarvel::platform::process_list
