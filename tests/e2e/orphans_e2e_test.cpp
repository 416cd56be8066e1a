// No process the program started outlives it: after a SIGTERM (a polite stop) and after a SIGKILL of
// the program, its web-view helper processes are gone too; under a bare X server (no session bus) so
// are the bus daemons started for it; and a SIGTERM of scripts/launch (what scripts/run starts the
// programs with) ends the program, its helpers, Xvfb and the Core stand-in.
//
// The test process is a child subreaper: a process that a descendant started and left behind (a
// daemon that detached itself) becomes its child, and is found among its descendants.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/e2e/probe_driver.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

// A file of /proc/<pid>, empty when the process is gone. read_file copies through the stream's
// inserter, which takes a failed read (ESRCH, the process ended meanwhile) as the end; reading through
// istreambuf_iterator would throw from the file buffer instead.
std::string proc_file(pid_t pid, const char* name) {
    return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The parent of a process, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
    const std::string text = proc_file(pid, "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return state == 'Z' ? 0 : ppid;
}

// Every living process below root.
std::set<pid_t> descendants(pid_t root) {
    std::set<pid_t> found{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            if (!found.count(pid) && found.count(parent_of(pid))) grew = found.insert(pid).second || grew;
        }
    }
    found.erase(root);
    return found;
}

bool alive(pid_t pid) {
    return parent_of(pid) != 0;
}

std::string name_of(pid_t pid) {
    std::string name = proc_file(pid, "comm");
    if (const auto end = name.find('\n'); end != std::string::npos) name.resize(end);
    return name;
}

// Names by pid, for the messages and the checks by kind.
std::map<pid_t, std::string> named(const std::set<pid_t>& pids) {
    std::map<pid_t, std::string> out;
    for (pid_t p : pids) out[p] = name_of(p);
    return out;
}

bool has_name(const std::map<pid_t, std::string>& processes, const std::string& prefix) {
    for (const auto& [pid, name] : processes)
        if (name.starts_with(prefix)) return true;
    return false;
}

std::string listed(const std::map<pid_t, std::string>& processes) {
    std::string out;
    for (const auto& [pid, name] : processes) out += " " + std::to_string(pid) + ":" + name;
    return out;
}

// Waits until every process of `before` and every descendant of this process but `keep` has ended;
// kills (and reports) those left, so that none holds the test's pipes open.
void expect_all_gone(const std::map<pid_t, std::string>& before, const std::set<pid_t>& keep = {}) {
    auto left = [&] {
        std::map<pid_t, std::string> out;
        for (const auto& [pid, name] : before)
            if (alive(pid)) out[pid] = name;
        for (pid_t pid : descendants(::getpid()))
            if (!keep.count(pid)) out[pid] = name_of(pid);
        return out;
    };
    EXPECT_TRUE(eventually([&] { return left().empty(); }, 30s)) << "left behind:" << listed(left());
    for (const auto& [pid, name] : left()) ::kill(pid, SIGKILL);
}

struct Subreaper : ::testing::Test {
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(Subreaper, NoHelperOrBusDaemonOutlivesTheProgram) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    struct Case {
        const char* name;
        int signal;
        // Under a bare X server: no session bus and the accessibility bridge on, as on a desktop that
        // started none (what dbus-launch and the accessibility bus launcher would start stays gone).
        bool bare_x;
    };
    const std::vector<Case> cases = {
        {"SIGTERM", SIGTERM, false},
        {"SIGKILL", SIGKILL, false},
        {"SIGTERM under a bare X server", SIGTERM, true},
        {"SIGKILL under a bare X server", SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDriver probe;
        Program::Env env;
        if (c.bare_x) env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"NO_AT_BRIDGE", ""}};
        probe.start(ZARVEL_DESKTOP_TESTING, env);
        ASSERT_TRUE(probe.ready()) << probe.log();
        // Showing the tray panel gives it its page (and a web process) too.
        auto shown = probe.invoke("zarvel-tray-panel", "zarvel_clock_offset");
        ASSERT_TRUE(shown.contains("ok") || shown.contains("error")) << shown.dump();
        const pid_t program = probe.app().pid();
        const auto helpers = named(descendants(program));
        ASSERT_FALSE(helpers.empty()) << "the program started no web-view process";
        const auto everything = named(descendants(::getpid()));
        if (c.bare_x) {
            EXPECT_TRUE(has_name(everything, "dbus-daemon")) << "no session bus:" << listed(everything);
        }
        ASSERT_EQ(::kill(program, c.signal), 0);
        EXPECT_TRUE(eventually([&] { return !alive(program); }, 60s));
        expect_all_gone(everything, {program});
        probe.stop();
    }
}

TEST_F(Subreaper, ASigtermOfTheLaunchScriptEndsEverythingItStarted) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    struct Case {
        const char* name;
        Program::Env env;
    };
    // Without a display the script starts the program under an Xvfb of its own.
    const std::vector<Case> cases = {{"on the display", {}}, {"under its own Xvfb", {{"DISPLAY", ""}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateHome home;
        Program::Env env = {{"ZARVEL_RUN_BUILD_DIR", ZARVEL_BUILD_DIR},
                            {"ZARVEL_RUN_PROGRAM", ZARVEL_DESKTOP_TESTING},
                            {"ZARVEL_RUN_CORE_PORT", "0"},
                            {"ZARVEL_TEST_PROBE", "1"},
                            {"NO_AT_BRIDGE", "1"}};
        for (const auto& e : c.env) env.push_back(e);
        Program launch(ZARVEL_LAUNCH_SCRIPT, env);
        ASSERT_TRUE(launch.wait_for_line("[test-probe] loaded main", ProbeDriver::kStart)) << launch.stderr_text();
        const auto started = named(descendants(launch.pid()));
        EXPECT_TRUE(has_name(started, "zarvel-core-sta")) << listed(started);
        EXPECT_TRUE(has_name(started, "zarvel-desktop")) << listed(started);
        EXPECT_TRUE(has_name(started, "WebKitWebProces")) << listed(started);
        launch.send_signal(SIGTERM);
        EXPECT_EQ(launch.wait_exit(60s), 0) << launch.stderr_text();
        expect_all_gone(started);
    }
}

}  // namespace
}  // namespace zarvel::test
