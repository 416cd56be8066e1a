/*
 * Tests process_list: the executable_name rule with plain strings, start_time_ms on stat lines, a
 * full listing and per-process queries against a FakeProc tree selected with set_root, and finally
 * a read of the real process folder.
 */
#include "platform/process_list.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/process_list/fake_proc.hpp"

namespace pl = zarvel::platform::process_list;
using zarvel::testing::FakeProc;

TEST(ProcessList, ExecutableNameRule) {
    struct Case {
        const char* argv0;
        const char* link;
        const char* comm;
        const char* name;
    };
    // Each case gives argv0, the exe link, comm and the expected name. A Windows-style argv0 run
    // through a Wine loader yields its last component under either separator, in its own case. A
    // native program yields the plain name even when its link is marked "(deleted)". An empty
    // argv0 falls back to comm without its newline. "ls.exe.sh" yields the link's name "sh", while
    // a bare ".exe" is kept.
    const Case cases[] = {
        {"Z:\\home\\u\\Steam\\steamapps\\common\\Lethal Company\\Lethal Company.exe",
         "/usr/bin/wine64-preloader", "Lethal Company.", "Lethal Company.exe"},
        {"C:/windows/system32/services.EXE", "/opt/wine/bin/wine64", "services.exe", "services.EXE"},
        {"/usr/bin/bash", "/usr/bin/bash", "bash", "bash"},
        {"bash", "/usr/bin/bash (deleted)", "bash", "bash"},
        {"", "", "kthreadd\n", "kthreadd"},
        {"ls.exe.sh", "/bin/sh", "sh", "sh"},
        {".exe", "/bin/x", "x", ".exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(pl::executable_name(c.argv0, c.link, c.comm), c.name) << c.argv0;
}

TEST(ProcessList, StartTimeFromStat) {
    // A command name holding ") (" must not shift the fields.
    const std::string line = "42 (a) (b) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 250 1000 100";
    // 250 ticks at 100 Hz is 2.5 s. Added to boot time 1'700'000'000 s, that gives
    // 1'700'000'000'000 + 2'500 ms.
    EXPECT_EQ(pl::start_time_ms(line, 1'700'000'000, 100), 1'700'000'000'000ull + 2'500);
    // Too few fields, no parenthesised name, or a non-numeric field 22 each yield nullopt.
    EXPECT_EQ(pl::start_time_ms("42 (a) S 1", 1, 100), std::nullopt);
    EXPECT_EQ(pl::start_time_ms("garbage", 1, 100), std::nullopt);
    EXPECT_EQ(pl::start_time_ms("42 (a) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 x 1", 1, 100), std::nullopt);
}

TEST(ProcessList, SnapshotAndImagesOfAFakeTree) {
    FakeProc proc;
    // The tick rate comes from sysconf, so hz * 10 is exactly 10 s after boot.
    const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // A Proton game on drive Z:, a Wine program on C: inside a prefix, a native program, a kernel
    // thread, and a folder that is not a process.
    const auto prefix = proc.root() / "prefix";
    std::filesystem::create_directories(prefix / "dosdevices");
    std::filesystem::create_directories(prefix / "drive_c");
    // c: points at the prefix's drive_c and z: at the filesystem root, as in a Wine prefix, so
    // drive letters can be mapped to real files.
    std::filesystem::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    std::filesystem::create_symlink("/", prefix / "dosdevices" / "z:");
    proc.add({300,
              {"Z:\\games\\Lethal Company\\Lethal Company.exe", "-screen-fullscreen"},
              "/usr/bin/wine64-preloader",
              "Lethal Company.",
              hz * 10,
              {"WINEPREFIX=" + prefix.string()}});
    proc.add({12,
              {"C:\\windows\\system32\\services.exe"},
              "/usr/bin/wine64",
              "services.exe",
              hz,
              {"WINEPREFIX=" + prefix.string()}});
    proc.add({7, {"/usr/bin/bash"}, "/usr/bin/bash", "bash", 0, {}});
    proc.add({2, {}, "", "kthreadd", 0, {}});
    // "self" is not numeric, so listing must skip it.
    FakeProc::write(proc.root() / "self" / "x", "");
    pl::set_root(proc.root());

    const auto list = pl::list_processes();
    // Four processes, ordered by pid ascending: 2, 7, 12, 300.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].pid, 2u);
    EXPECT_EQ(list[0].name, "kthreadd");
    EXPECT_EQ(list[1].name, "bash");
    EXPECT_EQ(list[2].name, "services.exe");
    EXPECT_EQ(list[3].pid, 300u);
    EXPECT_EQ(list[3].name, "Lethal Company.exe");

    const auto game = pl::query_process(300);
    // A Z: path becomes a Unix path with forward slashes, since z: maps to /.
    EXPECT_EQ(game.path, "/games/Lethal Company/Lethal Company.exe");
    EXPECT_EQ(game.file, std::filesystem::path("/games/Lethal Company/Lethal Company.exe"));
    EXPECT_EQ(game.started_ms, 1'700'000'000'000ull + 10'000);

    const auto services = pl::query_process(12);
    // A C: path keeps its Windows form in path, while file resolves it into the prefix's drive_c.
    EXPECT_EQ(services.path, "C:\\windows\\system32\\services.exe");
    EXPECT_EQ(services.file, (prefix / "drive_c" / "windows/system32/services.exe").lexically_normal());

    const auto bash = pl::query_process(7);
    EXPECT_EQ(bash.path, "/usr/bin/bash");
    // start_ticks 0 means the process started exactly at boot time.
    EXPECT_EQ(bash.started_ms, 1'700'000'000'000ull);

    // A pid with no folder yields empty optionals rather than an error.
    const auto gone = pl::query_process(999);
    EXPECT_FALSE(gone.path);
    EXPECT_FALSE(gone.started_ms);
    // Restores the real root for the next test.
    pl::set_root(std::nullopt);
}

TEST(ProcessList, ReadsTheRealProcessFolder) {
    const auto list = pl::list_processes();
    const auto self = static_cast<std::uint32_t>(::getpid());
    bool found = false;
    // The test binary is expected to be named test_process_list, under both the listing and the
    // queried image path.
    for (const auto& p : list) found = found || (p.pid == self && p.name == "test_process_list");
    EXPECT_TRUE(found);
    const auto image = pl::query_process(self);
    ASSERT_TRUE(image.path);
    EXPECT_TRUE(image.path->ends_with("/test_process_list"));
    EXPECT_TRUE(image.started_ms);
}
