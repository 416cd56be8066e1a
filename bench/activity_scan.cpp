// One activity scan over 500 processes (a generated process folder: native programs, Wine programs
// and a few detectable games), cold (every process queried) and steady (the per-process cache warm),
// next to the bare work of listing the folder and reading each process's command line.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "desktop/src/activity_detect/activity_scan.hpp"
#include "platform/process_list.hpp"
#include "tests/process_list/fake_proc.hpp"

namespace ad = zarvel::activity_detect;
namespace gd = zarvel::game_detection;
namespace pl = zarvel::platform::process_list;

namespace {

// Builds the fake process folder on the first call and gives every benchmark that same folder,
// with pids 1000 to 1499. The multiples of 50 (0, 50, ..., 450) become 10 Wine game processes. The
// other multiples of 5 become 90 Wine processes under C:\windows\system32. The remaining 400 are
// native programs whose executable is their own path.
zarvel::testing::FakeProc& tree() {
    static zarvel::testing::FakeProc proc = [] {
        zarvel::testing::FakeProc p;
        for (std::uint32_t k = 0; k < 500; ++k) {
            const std::uint32_t pid = 1000 + k;
            // The game test has to come first, because k = 50 is also a multiple of 5 and would
            // otherwise fall into the service case.
            if (k % 50 == 0)
                p.add({pid,
                       {"Z:\\games\\Game" + std::to_string(k) + "\\Game" + std::to_string(k) + ".exe"},
                       "/usr/bin/wine64-preloader",
                       "Game",
                       100 + k,
                       {}});
            else if (k % 5 == 0)
                p.add({pid,
                       {"C:\\windows\\system32\\svc" + std::to_string(k) + ".exe"},
                       "/usr/bin/wine64",
                       "svc",
                       100,
                       {}});
            else
                p.add({pid,
                       {"/usr/bin/prog" + std::to_string(k), "--flag"},
                       "/usr/bin/prog" + std::to_string(k),
                       "prog" + std::to_string(k),
                       100,
                       {}});
        }
        return p;
    }();
    return proc;
}

// The process folder is real; windows, the registry and the launcher indexes are empty.
class BenchPlatform final : public ad::ScanPlatform {
public:
    // Passes on the real listing from pl, which set_root has pointed at the fake folder. Each
    // entry becomes a pid and name pair, and the name is moved out of the listed record.
    std::vector<std::pair<std::uint32_t, std::string>> list_processes() override {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (auto& p : pl::list_processes()) out.emplace_back(p.pid, std::move(p.name));
        return out;
    }
    // Only the path, file and start time of the pl record reach the scan.
    ad::ProcessDetails query_process(std::uint32_t pid) override {
        auto i = pl::query_process(pid);
        return {std::move(i.path), std::move(i.file), i.started_ms};
    }
    std::optional<std::uint32_t> running_app_id() override { return std::nullopt; }
    ad::ForegroundInfo foreground() override { return {}; }
    std::optional<std::uint32_t> minecraft_window() override { return std::nullopt; }
    // Every executable gets the same icon text, so icon loading costs almost nothing here.
    std::optional<std::string> exe_icon(const std::filesystem::path&, const std::string&) override {
        return "png";
    }
    std::optional<std::string> window_icon(std::uint32_t) override { return std::nullopt; }
    gd::SteamIndex build_steam_index() override { return {}; }
    std::vector<gd::EpicRecord> build_epic_index() override { return {}; }
    // A fixed wall clock makes every scan see the same time.
    std::uint64_t now_ms() override { return 1'700'000'000'000; }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    std::string own_exe_name() override { return "zarvel-desktop"; }
    // Pid 1 lies outside the tree's 1000 to 1499, so no listed process shares the program's own
    // pid.
    std::uint32_t own_pid() override { return 1; }
    std::string windows_folder() override { return "c:\\windows\\"; }
};

// Fills the store once with 10 detectables, game-0 to game-450, one for each k that the tree makes
// a Wine game. The function-local statics make the fill run only on the first call.
gd::DetectablesStore& detectables() {
    static gd::DetectablesStore store;
    static const bool filled = [] {
        std::vector<gd::Detectable> list;
        for (int k = 0; k < 500; k += 50) list.push_back({"game-" + std::to_string(k), {"game" + std::to_string(k) + ".exe"}});
        store.replace(gd::set_detectables(list));
        return true;
    }();
    (void)filled;
    return store;
}

// Each iteration starts from an empty cache, so every process is queried again.
void scan_cold(benchmark::State& state) {
    pl::set_root(tree().root());
    BenchPlatform platform;
    for (auto _ : state) {
        ad::ActivityCache cache;
        auto scan = ad::scan_activity(cache, platform, detectables());
        benchmark::DoNotOptimize(scan);
        // 10 is the number of games placed both in the tree and in the store; any other count ends
        // the run as an error.
        if (scan.running.size() != 10) state.SkipWithError("wrong entries");
    }
    // Puts pl back on its default root, so later code does not read the fake folder.
    pl::set_root(std::nullopt);
}

void scan_steady(benchmark::State& state) {
    pl::set_root(tree().root());
    BenchPlatform platform;
    ad::ActivityCache cache;
    // This untimed first scan fills the cache, so the timed loop measures only the warm path.
    ad::scan_activity(cache, platform, detectables());
    for (auto _ : state) {
        auto scan = ad::scan_activity(cache, platform, detectables());
        benchmark::DoNotOptimize(scan);
    }
    pl::set_root(std::nullopt);
}

// The bare floor: list the folder and read every process's command line once.
void bare_listing(benchmark::State& state) {
    const std::string root = tree().root().string();
    char buffer[4096];
    for (auto _ : state) {
        DIR* dir = ::opendir(root.c_str());
        std::size_t bytes = 0;
        while (dirent* e = ::readdir(dir)) {
            // Only entries whose name starts with a digit are processes; ".", ".." and any other
            // names are skipped.
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string path = root + "/" + e->d_name + "/cmdline";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            // Reads at most 4096 bytes of each command line; a failed read adds nothing to the
            // count.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
            ::close(fd);
        }
        ::closedir(dir);
        // Keeps the byte count alive so the compiler cannot drop the reads.
        benchmark::DoNotOptimize(bytes);
    }
}

}  // namespace

BENCHMARK(scan_cold)->Unit(benchmark::kMillisecond);
BENCHMARK(scan_steady)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_listing)->Unit(benchmark::kMillisecond);
