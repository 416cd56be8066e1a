// The real zarvel-installer in its window-less modes: silent update and uninstall, run as programs
// without a display, in a private home.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer/src/command_line.hpp"
#include "installer/src/folder_rules.hpp"
#include "installer/src/records.hpp"
#include "platform/registry.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::installer {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace std::chrono_literals;

// The outcome of one run: the exit status (or 128 plus the signal number when the child was
// killed) and everything the child wrote to standard error.
struct Ran {
    int exit_code = -1;
    std::string err;
};

// Runs a program with arguments, no display, standard error captured.
Ran run(const std::string& program, const std::vector<std::string>& args) {
    // The child's standard error is redirected into the write end of this pipe; the parent reads
    // the other end until end of file.
    int err[2];
    EXPECT_EQ(::pipe(err), 0);
    // In the child (pid 0) the descriptors are rewired and execv replaces the process; if execv
    // returns, _exit(127) ends the child without running the test's exit handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::close(err[1]);
        // Standard input and output go to /dev/null, so the child can't wait on input or block on
        // an unread pipe; removing both display variables keeps it window-less.
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // argv points into the strings of all, which stay alive until execv. The program path is
        // repeated as argv[0], and the list ends with the null pointer that execv needs.
        std::vector<char*> argv;
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    // The parent closed its copy of the write end first, so read returns 0 once every holder of
    // the write end has exited or closed it; this means all of standard error is collected before
    // waitpid.
    Ran r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // For example, a child killed by SIGKILL (9) reports 137, and a program that can't be started
    // reports 127 through _exit.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Members are built in declaration order, so the private home exists before the two environment
// overrides read its path. The registry and TMPDIR both point inside that home for as long as the
// object lives.
struct Home {
    test::PrivateHome home;
    test::ScopedEnv registry{"ZARVEL_REGISTRY_DIR", (home.home() / "registry").string()};
    test::ScopedEnv tmp{"TMPDIR", (home.home() / "tmp").string()};
    // The started desktop program has no display here and ends at once.
    test::ScopedEnv display{"DISPLAY", std::nullopt};
    // TMPDIR points at this folder, and the uninstaller's private copy is expected to appear in
    // it, so the folder must exist before any run.
    Home() { fs::create_directories(home.home() / "tmp"); }
    // The folder that a silent install is expected to fill: data_home()/Zarvel.
    std::string folder() const { return (home.data_home() / "Zarvel").string(); }
};

// Polls every 50 ms until the limit passes, then checks once more, so a condition that turns true
// right at the deadline still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Install and uninstall run as two separate processes that share only the private home and its
// registry folder.
TEST(InstallerProgram, SilentUpdateInstallsTheCarriedProgramAndUninstallRemovesIt) {
    Home h;
    auto r = run(ZARVEL_INSTALLER, {"/UPDATE"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string folder = h.folder();
    // The carried desktop program becomes Zarvel.exe, and the installer copies itself as
    // uninstall.exe.
    EXPECT_EQ(test::read_file(folder + "/Zarvel.exe"), test::read_file(ZARVEL_DESKTOP));
    EXPECT_EQ(test::read_file(folder + "/uninstall.exe"), test::read_file(ZARVEL_INSTALLER));
    EXPECT_EQ(reg::get_text(reg::Hive::current_user, kOurUninstallKey, "InstallLocation"), folder);
    // A silent update adds no start-at-login entry and no desktop shortcut.
    EXPECT_FALSE(reg::get_text(reg::Hive::current_user, kRunKey, "Zarvel"));
    EXPECT_FALSE(fs::exists(h.home.home() / "Desktop/Zarvel.desktop"));

    // From outside the folder: removed at once.
    r = run(ZARVEL_INSTALLER, {"--uninstall"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(reg::key_exists(reg::Hive::current_user, kOurUninstallKey));

    // Once the folder and the record are gone, a second uninstall has nothing to find, so it exits
    // with 1 and prints the repair message.
    r = run(ZARVEL_INSTALLER, {"--uninstall"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Couldn't locate Zarvel. Run Setup to repair its installation record."), std::string::npos)
        << r.err;
}

// The registered UninstallString is run exactly as the record gives it: the uninstall.exe inside
// the folder, the switch and the folder. The run exits 0 at once, and the folder goes away later,
// hence the 15-second wait.
TEST(InstallerProgram, RegisteredUninstallerRelaunchesFromAPrivateCopy) {
    Home h;
    ASSERT_EQ(run(ZARVEL_INSTALLER, {"/s"}).exit_code, 0);
    const std::string folder = h.folder();
    auto items = split_command_line(
        reg::get_text(reg::Hive::current_user, kOurUninstallKey, "UninstallString").value_or(""));
    // Three items: the uninstaller's path, --uninstall and the folder.
    ASSERT_EQ(items.size(), 3u);
    auto r = run(items[0], {items[1], items[2]});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_for([&] { return !fs::exists(folder); }, 15s)) << "the copy did not remove the folder";
    // The copy stays behind in a folder of its own that only this user can enter.
    bool copy_found = false;
    // Every zarvel-uninstall- entry in the temporary folder must have permissions owner_all (0700)
    // and no others, and some such entry must hold a file with the same prefix.
    for (const auto& e : fs::directory_iterator(h.home.home() / "tmp")) {
        if (!e.path().filename().string().starts_with("zarvel-uninstall-")) continue;
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        for (const auto& f : fs::directory_iterator(e.path()))
            if (f.path().filename().string().starts_with("zarvel-uninstall-")) copy_found = true;
    }
    EXPECT_TRUE(copy_found);
}

// An exclusive flock held on the desktop program's instance lock must make both a silent update
// and an uninstall fail and leave the placed Zarvel.exe in place.
TEST(InstallerProgram, ARunningDesktopProgramIsNeverReplaced) {
    Home h;
    ASSERT_EQ(run(ZARVEL_INSTALLER, {"/update"}).exit_code, 0);
    const std::string folder = h.folder();
    test::write_file(folder + "/Zarvel.exe", "the running one");
    // The lock file sits under the runtime folder; the descriptor stays open, with the lock held,
    // until the close at the end of the test.
    const fs::path lock_dir = h.home.runtime_dir() / "com.tovik.zarvel";
    fs::create_directories(lock_dir);
    int fd = ::open((lock_dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    auto r = run(ZARVEL_INSTALLER, {"--silent"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Quit Zarvel from the tray, then try again. Your existing app was kept."), std::string::npos)
        << r.err;
    EXPECT_EQ(test::read_file(folder + "/Zarvel.exe"), "the running one");
    r = run(ZARVEL_INSTALLER, {"--uninstall"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Couldn't remove Zarvel.exe. Quit Zarvel from the tray and try again."), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(folder + "/Zarvel.exe"));
    ::close(fd);
}

}  // namespace
}  // namespace zarvel::installer
