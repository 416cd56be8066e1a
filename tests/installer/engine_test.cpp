// The install engine, the records and launchers it writes, and the uninstall that removes them.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer/src/folder_rules.hpp"
#include "installer/src/install_engine.hpp"
#include "installer/src/launch.hpp"
#include "installer/src/records.hpp"
#include "installer/src/shortcuts.hpp"
#include "installer/src/uninstall.hpp"
#include "platform/registry.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::installer {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace std::chrono_literals;
// Every registry value these tests check lives under the current user's hive.
constexpr auto HKCU = reg::Hive::current_user;

struct Home {
    test::PrivateHome home;
    test::ScopedEnv registry{"ZARVEL_REGISTRY_DIR", (home.home() / "registry").string()};
    test::ScopedEnv tmp{"TMPDIR", (home.home() / "tmp").string()};
    Home() { fs::create_directories(home.home() / "tmp"); }
    std::string path(const std::string& rel) const { return (home.home() / rel).string(); }
};

// The program bytes carried inside the installer, as a string, so they can be compared with an
// installed file's content.
std::string carried() {
    auto p = carried_program();
    return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// Keeps the permission bits, including setuid, setgid and sticky, and returns 0 when stat fails,
// so a missing file never equals 0755.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Hooks for tests that must not wait: sleeping returns at once, and the desktop program never
// counts as running, so no retry loop delays the install.
InstallHooks quick() {
    InstallHooks h;
    h.sleep = [](std::chrono::milliseconds) {};
    h.program_running = [] { return false; };
    return h;
}

// Arguments are the folder, desktop shortcut, launch at startup, and update. The folder is given
// padded and quoted, and it must come out trimmed in every record.
TEST(Install, WritesTheProgramUninstallerRecordsAndLaunchers) {
    Home h;
    const std::string folder = h.path("apps/Zarvel");
    ASSERT_TRUE(run_install("  \"" + folder + "\" ", true, true, false, quick()));

    const std::string program = folder + "/Zarvel.exe";
    EXPECT_EQ(test::read_file(program), carried());
    EXPECT_EQ(mode_of(program), 0755u);
    // The program is staged under this temporary name and moved into place, so the name must not
    // remain after a successful run.
    EXPECT_FALSE(fs::exists(folder + "/.zarvel-installing.exe"));
    // The uninstaller written into the folder is a copy of the running installer's own program.
    EXPECT_EQ(test::read_file(folder + "/uninstall.exe"), test::read_file(*own_program_path()));
    EXPECT_EQ(mode_of(folder + "/uninstall.exe"), 0755u);
    auto icon = notification_icon();
    EXPECT_EQ(test::read_file(folder + "/zarvel-notification.png"),
              std::string(reinterpret_cast<const char*>(icon.data()), icon.size()));

    const std::string key = std::string(kOurUninstallKey);
    EXPECT_EQ(reg::get_text(HKCU, key, "DisplayName"), "Zarvel");
    EXPECT_EQ(reg::get_text(HKCU, key, "DisplayVersion"), "1.5.69");
    EXPECT_EQ(reg::get_text(HKCU, key, "Publisher"), "Zarvel");
    EXPECT_EQ(reg::get_text(HKCU, key, "DisplayIcon"), program);
    EXPECT_EQ(reg::get_text(HKCU, key, "InstallLocation"), folder);
    // Both the uninstaller path and the folder argument are quoted, so folders containing spaces
    // survive the command line.
    EXPECT_EQ(reg::get_text(HKCU, key, "UninstallString"),
              "\"" + folder + "/uninstall.exe\" --uninstall \"" + folder + "\"");
    EXPECT_EQ(reg::get_value(HKCU, key, "NoModify")->dword, 1u);
    EXPECT_EQ(reg::get_value(HKCU, key, "NoRepair")->dword, 1u);
    EXPECT_EQ(reg::get_text(HKCU, kAppIdKey, "IconUri"), folder + "/zarvel-notification.png");
    EXPECT_EQ(reg::get_value(HKCU, kAppIdKey, "ShowInSettings")->dword, 1u);
    EXPECT_EQ(reg::get_text(HKCU, kRunKey, "Zarvel"), "\"" + program + "\"");

    const std::string menu = test::read_file(h.home.data_home() / "applications/Zarvel.desktop");
    EXPECT_NE(menu.find("Exec=" + program + "\n"), std::string::npos) << menu;
    EXPECT_NE(menu.find("Path=" + folder + "\n"), std::string::npos) << menu;
    EXPECT_NE(test::read_file(h.home.home() / "Desktop/Zarvel.desktop").find("Exec=" + program), std::string::npos);
    EXPECT_NE(test::read_file(h.home.config_home() / "autostart/Zarvel.desktop").find("Exec=" + program),
              std::string::npos);
    // The menu entry under the app id is written hidden with NoDisplay=true, next to the visible
    // Zarvel.desktop.
    EXPECT_NE(test::read_file(h.home.data_home() / "applications/com.tovik.zarvel.desktop").find("NoDisplay=true"),
              std::string::npos);

    // The found installation is ours, in this folder.
    auto found = detect_existing();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dir, folder);
    EXPECT_TRUE(found->ours);
}

// An update (last flag true) keeps an existing startup entry even when launchAtStartup is false. A
// fresh install with launchAtStartup false removes both the Run value and the autostart file. The
// desktop shortcut flag is false throughout, so no desktop file appears.
TEST(Install, StartUpChoiceIsKeptByAnUpdateOnly) {
    Home h;
    const std::string folder = h.path("Zarvel");
    ASSERT_TRUE(run_install(folder, false, true, false, quick()));
    EXPECT_TRUE(reg::get_text(HKCU, kRunKey, "Zarvel"));
    ASSERT_TRUE(run_install(folder, false, false, true, quick()));
    EXPECT_TRUE(reg::get_text(HKCU, kRunKey, "Zarvel"));
    EXPECT_TRUE(fs::exists(h.home.config_home() / "autostart/Zarvel.desktop"));
    EXPECT_FALSE(fs::exists(h.home.home() / "Desktop/Zarvel.desktop"));
    ASSERT_TRUE(run_install(folder, false, false, false, quick()));
    EXPECT_FALSE(reg::get_text(HKCU, kRunKey, "Zarvel"));
    EXPECT_FALSE(fs::exists(h.home.config_home() / "autostart/Zarvel.desktop"));
}

TEST(Install, RefusesABadFolderOrAnotherInstallation) {
    Home h;
    auto st = run_install(h.home.home().string(), false, false, false, quick());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Choose a Zarvel subfolder inside this location.");

    const std::string folder = h.path("Apps/Zarvel");
    ASSERT_TRUE(run_install(folder, false, false, false, quick()));
    // This file system tells letter cases apart: another case is another folder.
    auto cased = run_install(h.path("APPS/zarvel"), false, false, false, quick());
    ASSERT_FALSE(cased);
    EXPECT_FALSE(fs::exists(h.path("APPS")));
    // A trailing slash on the installed folder is also refused, and the message names the existing
    // folder without the slash. No staging file is left behind by the refusal.
    auto other = run_install(folder + "/", false, false, false, quick());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Zarvel is already installed in " + folder + ". Reopen Setup to repair that installation.");
    EXPECT_FALSE(fs::exists(folder + "//.zarvel-installing.exe"));
}

// With the program always reported running, the install checks 30 times with a 500ms sleep between
// checks, which gives the 29 recorded sleeps. It then gives up with the busy error and keeps the
// old program untouched.
TEST(Install, ARunningProgramIsWaitedForThirtyTimesAndKept) {
    Home h;
    const std::string folder = h.path("Zarvel");
    fs::create_directories(folder);
    test::write_file(folder + "/Zarvel.exe", "old program");
    std::vector<std::chrono::milliseconds> sleeps;
    InstallHooks hooks;
    hooks.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
    hooks.program_running = [] { return true; };
    auto st = run_install(folder, false, false, false, hooks);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Quit Zarvel from the tray, then try again. Your existing app was kept. "
                          "Device or resource busy (os error 16)");
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(29, 500ms));
    EXPECT_EQ(test::read_file(folder + "/Zarvel.exe"), "old program");
    EXPECT_FALSE(fs::exists(folder + "/.zarvel-installing.exe"));

    // Released during the retries: the next attempt moves the program in.
    int left = 3;
    sleeps.clear();
    // `left--` answers true for left = 3, 2 and 1, then false at 0. That makes three busy checks,
    // each followed by one sleep, and then the new program is moved in.
    hooks.program_running = [&] { return left-- > 0; };
    ASSERT_TRUE(run_install(folder, false, false, false, hooks));
    EXPECT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(test::read_file(folder + "/Zarvel.exe"), carried());
}

// Running is detected through an exclusive flock on
// `runtime_dir()/com.tovik.zarvel/instance.lock`. Closing the descriptor releases the lock, and
// detection goes back to false.
TEST(Install, TheRealInstanceLockIsSeen) {
    Home h;
    EXPECT_FALSE(desktop_program_running());
    const fs::path folder = h.home.runtime_dir() / "com.tovik.zarvel";
    fs::create_directories(folder);
    int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(desktop_program_running());
    ::close(fd);
    EXPECT_FALSE(desktop_program_running());
}

// An existing zarvel-desktop.exe is overwritten in place instead of adding Zarvel.exe. The Run
// value follows the file actually written, while DisplayIcon still names Zarvel.exe.
TEST(Install, OlderProgramNameIsReplacedInPlace) {
    Home h;
    const std::string folder = h.path("Zarvel");
    fs::create_directories(folder);
    test::write_file(folder + "/zarvel-desktop.exe", "old");
    ASSERT_TRUE(run_install(folder, false, true, false, quick()));
    EXPECT_EQ(test::read_file(folder + "/zarvel-desktop.exe"), carried());
    EXPECT_FALSE(fs::exists(folder + "/Zarvel.exe"));
    EXPECT_EQ(reg::get_text(HKCU, kOurUninstallKey, "DisplayIcon"), folder + "/Zarvel.exe");
    EXPECT_EQ(reg::get_text(HKCU, kRunKey, "Zarvel"), "\"" + folder + "/zarvel-desktop.exe\"");
}

// A record under the general uninstall key whose name and location match, and whose uninstaller
// file exists, is kept in charge. The install only raises its DisplayVersion and writes neither
// uninstall.exe nor our own key, but the app id key is still written.
TEST(Install, AnotherInstallersRecordStaysInCharge) {
    Home h;
    const std::string folder = h.path("Zarvel");
    const std::string theirs = h.path("their-uninstaller");
    test::write_file(theirs, "x");
    const std::string key = std::string(kUninstallKey) + "\\{1234}_is1";
    ASSERT_TRUE(reg::set_string(HKCU, key, "DisplayName", "Zarvel"));
    ASSERT_TRUE(reg::set_string(HKCU, key, "InstallLocation", folder));
    ASSERT_TRUE(reg::set_string(HKCU, key, "UninstallString", "\"" + theirs + "\" /S"));
    ASSERT_TRUE(reg::set_string(HKCU, key, "DisplayVersion", "1.0.0"));
    ASSERT_TRUE(run_install(folder, false, false, false, quick()));
    EXPECT_EQ(test::read_file(folder + "/Zarvel.exe"), carried());
    EXPECT_FALSE(fs::exists(folder + "/uninstall.exe"));
    EXPECT_FALSE(reg::key_exists(HKCU, kOurUninstallKey));
    EXPECT_EQ(reg::get_text(HKCU, key, "DisplayVersion"), "1.5.69");
    EXPECT_TRUE(reg::key_exists(HKCU, kAppIdKey));

    // Without their uninstaller file the record is not theirs to keep.
    fs::remove(theirs);
    ASSERT_TRUE(run_install(folder, false, false, false, quick()));
    EXPECT_TRUE(fs::exists(folder + "/uninstall.exe"));
    EXPECT_TRUE(reg::key_exists(HKCU, kOurUninstallKey));
}

// While another SetupLock is held, a run that may wait only 100ms fails with the busy message and
// creates nothing.
TEST(Install, OneRunAtATime) {
    Home h;
    const std::string folder = h.path("Zarvel");
    {
        auto held = SetupLock::take(1s);
        ASSERT_TRUE(held);
        InstallHooks hooks = quick();
        hooks.lock_wait = 100ms;
        auto st = run_install(folder, false, false, false, hooks);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "Another Zarvel Setup is running. Wait for it to finish, then try again.");
        EXPECT_FALSE(fs::exists(folder));
    }
    // Two runs at once both finish, one after the other, and leave one whole program.
    Status a, b;
    // The two threads contend for the same SetupLock with the default wait. Both must succeed one
    // after the other, leaving one whole copy of the program.
    std::thread t1([&] { a = run_install(folder, false, false, false, quick()); });
    std::thread t2([&] { b = run_install(folder, false, false, false, quick()); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    EXPECT_EQ(test::read_file(folder + "/Zarvel.exe"), carried());
}

// Exec quoting happens first, then desktop-entry string escaping. For "$", quoting gives a
// backslash before the $, and string escaping then doubles that backslash. A backslash in the path
// becomes two from quoting and four after escaping. Spaces and special characters force quotes,
// and % is doubled without quoting.
TEST(Launchers, ExecLinesAreEscaped) {
    EXPECT_EQ(desktop_entry_exec("/opt/Zarvel/Zarvel.exe"), "/opt/Zarvel/Zarvel.exe");
    EXPECT_EQ(desktop_entry_exec("/opt/My Apps/Zarvel.exe"), "\"/opt/My Apps/Zarvel.exe\"");
    EXPECT_EQ(desktop_entry_exec("/opt/100%/Z"), "/opt/100%%/Z");
    EXPECT_EQ(desktop_entry_exec("/opt/$x`y\"/Z"), "\"/opt/\\\\$x\\\\`y\\\\\"/Z\"");
    EXPECT_EQ(desktop_entry_exec("/opt/a\\b"), "\"/opt/a\\\\\\\\b\"");
    EXPECT_EQ(desktop_entry_exec("/opt/new\nline"), "\"/opt/new\\nline\"");
    EXPECT_EQ(desktop_entry_string("a\\b\tc"), "a\\\\b\\tc");
}

// The arguments are the target, the link path and the working folder. A missing target fails
// before anything is written, and an unwritable link location fails with the "shortcut save: "
// prefix.
TEST(Launchers, ShortcutNeedsItsTarget) {
    Home h;
    auto st = create_shortcut(h.path("missing"), h.path("link.desktop"), h.path(""));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "shortcut: No such file or directory (os error 2)");
    test::write_file(h.path("target"), "x");
    auto bad = create_shortcut(h.path("target"), h.path("no/such/folder/link.desktop"), h.path(""));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("shortcut save: ", 0), 0u) << bad.error();
}

// launch_app trims spaces and quotes and returns before the program finishes, so the record is
// polled for up to about 2s. A missing folder gives ENOENT. A Zarvel.exe written as plain data
// fails to start with Permission denied.
TEST(Launch, StartsWithoutWaitingAndReportsExecErrors) {
    Home h;
    const std::string folder = h.path("Zarvel");
    ASSERT_TRUE(run_install(folder, false, false, false, quick()));
    const std::string record = h.path("record");
    test::ScopedEnv env("ZARVEL_TEST_RECORD", record);
    ASSERT_TRUE(launch_app("  \"" + folder + "\"  "));
    for (int i = 0; i < 200 && test::read_file(record).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::read_file(record), "ran " + folder + "/Zarvel.exe\n");

    auto missing = launch_app(h.path("nowhere"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Couldn't launch Zarvel: No such file or directory (os error 2)");
    test::write_file(h.path("noexec/Zarvel.exe"), "x");
    auto noexec = launch_app(h.path("noexec"));
    ASSERT_FALSE(noexec);
    EXPECT_EQ(noexec.error(), "Couldn't launch Zarvel: Permission denied (os error 13)");
}

// `running` is captured by value, so every busy check answers the same fixed result.
UninstallHooks uninstall_hooks(bool running = false) {
    UninstallHooks u;
    u.sleep = [](std::chrono::milliseconds) {};
    u.program_running = [running] { return running; };
    return u;
}

// With no folder given, uninstall finds the installation through its record. After everything is
// removed, a second run cannot locate anything and exits with code 1.
TEST(Uninstall, RemovesWhatTheInstallWrote) {
    Home h;
    const std::string folder = h.path("Zarvel");
    ASSERT_TRUE(run_install(folder, true, true, false, quick()));
    auto out = uninstall(std::nullopt, uninstall_hooks());
    EXPECT_EQ(out.exit_code, 0) << out.error;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(reg::key_exists(HKCU, kOurUninstallKey));
    EXPECT_FALSE(reg::key_exists(HKCU, kAppIdKey));
    EXPECT_FALSE(reg::get_text(HKCU, kRunKey, "Zarvel"));
    EXPECT_FALSE(fs::exists(h.home.data_home() / "applications/Zarvel.desktop"));
    EXPECT_FALSE(fs::exists(h.home.data_home() / "applications/com.tovik.zarvel.desktop"));
    EXPECT_FALSE(fs::exists(h.home.home() / "Desktop/Zarvel.desktop"));
    EXPECT_FALSE(fs::exists(h.home.config_home() / "autostart/Zarvel.desktop"));

    auto again = uninstall(std::nullopt, uninstall_hooks());
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.error, "Couldn't locate Zarvel. Run Setup to repair its installation record.");
}

TEST(Uninstall, KeepsOtherFilesAndRefusesUnderARunningProgram) {
    Home h;
    const std::string folder = h.path("Zarvel");
    ASSERT_TRUE(run_install(folder, false, false, false, quick()));
    test::write_file(folder + "/settings.txt", "mine");

    // A running program makes uninstall fail with exit code 1 before removing the program or the
    // record.
    auto busy = uninstall(folder, uninstall_hooks(true));
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.error, "Couldn't remove Zarvel.exe. Quit Zarvel from the tray and try again. "
                          "Device or resource busy (os error 16)");
    EXPECT_TRUE(fs::exists(folder + "/Zarvel.exe"));
    EXPECT_TRUE(reg::key_exists(HKCU, kOurUninstallKey));

    // The trailing slash is accepted here. Only files the install wrote are removed, so a user's
    // settings.txt survives.
    auto out = uninstall(folder + "/", uninstall_hooks());
    EXPECT_EQ(out.exit_code, 0) << out.error;
    EXPECT_EQ(test::read_file(folder + "/settings.txt"), "mine");
    EXPECT_FALSE(fs::exists(folder + "/Zarvel.exe"));
    EXPECT_FALSE(fs::exists(folder + "/uninstall.exe"));
}

TEST(Uninstall, RefusesForeignRecordsAndOtherFolders) {
    Home h;
    const std::string folder = h.path("Zarvel");
    ASSERT_TRUE(run_install(folder, false, false, false, quick()));
    fs::create_directories(h.path("Other"));
    auto other = uninstall(h.path("Other"), uninstall_hooks());
    EXPECT_EQ(other.error, "The requested folder doesn't match Zarvel's installation.");
    auto gone = uninstall(h.path("Gone"), uninstall_hooks());
    EXPECT_EQ(gone.error, "Couldn't open the install folder: No such file or directory (os error 2)");
    // A root folder is refused by its own rule, with its own message.
    auto root = uninstall("/", uninstall_hooks());
    EXPECT_EQ(root.error, "Choose a dedicated folder for Zarvel, not a drive root.");

    // Rewriting our record's UninstallString into this "/S" form makes uninstall treat the
    // installation as foreign. It then refuses, exits with code 1 and leaves the program in place.
    ASSERT_TRUE(reg::set_string(HKCU, kOurUninstallKey, "UninstallString", "\"" + folder + "/uninstall.exe\" /S"));
    auto foreign = uninstall(std::nullopt, uninstall_hooks());
    EXPECT_EQ(foreign.exit_code, 1);
    EXPECT_EQ(foreign.error,
              "This installation belongs to the standard Windows installer. Remove it from Settings > Apps.");
    EXPECT_TRUE(fs::exists(folder + "/Zarvel.exe"));
}

}  // namespace
}  // namespace zarvel::installer
