// No process the program started outlives it: after a SIGTERM (a polite stop) and after a SIGKILL of
// the program, its web-view helper processes are gone too.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/probe_driver.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

// The parent of a process, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

TEST(Orphans, NoHelperOutlivesTheProgramAfterSigtermOrSigkill) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        ProbeDriver probe;
        probe.start(ZARVEL_DESKTOP_TESTING);
        ASSERT_TRUE(probe.ready()) << probe.log();
        // Showing the tray panel gives it its page (and a web process) too.
        auto shown = probe.invoke("zarvel-tray-panel", "zarvel_clock_offset");
        ASSERT_TRUE(shown.contains("ok") || shown.contains("error")) << shown.dump();
        const pid_t program = probe.app().pid();
        const auto helpers = descendants(program);
        ASSERT_FALSE(helpers.empty()) << "the program started no web-view process";
        ASSERT_EQ(::kill(program, signal), 0);
        EXPECT_TRUE(eventually([&] { return !alive(program); }, 60s));
        for (pid_t helper : helpers)
            EXPECT_TRUE(eventually([&] { return !alive(helper); }, 30s)) << "process " << helper << " outlived the program";
        probe.stop();
    }
}

}  // namespace
}  // namespace zarvel::test
