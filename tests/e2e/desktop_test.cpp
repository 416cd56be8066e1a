// zarvel-desktop as a user meets it, under Xvfb with a private HOME: the main window and its page,
// closing and a second start, quitting, and the start-up failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "common/json.hpp"

#include "tests/e2e/program.hpp"
#include "tests/e2e/x_client.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

// WebKit's first start is slow on a busy machine; these are ceilings, not speed targets.
constexpr auto kStart = 90s;
constexpr auto kStep = 30s;

Program::Env desktop_env(Program::Env extra = {}) {
    Program::Env env = {{"NO_AT_BRIDGE", "1"}};
    if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
}

bool has_display() {
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

// The JSON page record of the probe's line for a window.
std::optional<json::Json> probe(Program& program, const std::string& window) {
    auto line = program.wait_for_line("[test-probe] {\"window\":\"" + window + "\",\"page\"", kStart);
    if (!line) return std::nullopt;
    auto json = json::Json::parse(line->substr(line->find('{')), nullptr, false);
    if (json.is_discarded() || json.value("window", "") != window) return std::nullopt;
    return json["page"];
}

TEST(Desktop, MainOpensWithItsPageAndThePagePolicyHolds) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    PrivateHome home;
    Program app(ZARVEL_DESKTOP_TESTING, desktop_env({{"ZARVEL_TEST_PROBE", "1"}}));
    auto page = probe(app, "main");
    ASSERT_TRUE(page.has_value()) << app.stderr_text();
    EXPECT_EQ((*page)["url"], "zarvel://localhost/index.html");
    EXPECT_EQ((*page)["title"], "Zarvel");
    EXPECT_EQ((*page)["bridge"], true);
    // An inline script added to the page does not run: WebKit enforces the policy header of the
    // custom-scheme response.
    EXPECT_EQ((*page)["inlineRan"], false);

    XClient x;
    ASSERT_TRUE(x.ok());
    std::optional<XWindowState> main;
    ASSERT_TRUE(eventually([&] { return (main = x.find(app.pid(), "Zarvel")) && main->viewable; }, kStep));
    EXPECT_EQ(main->width, 1320);
    EXPECT_EQ(main->height, 820);
    EXPECT_EQ(main->min_width, 800);
    EXPECT_EQ(main->min_height, 520);

    // The page's own scripts ran: they asked the shell for the product name through the bridge.
    EXPECT_FALSE((*page)["scripts"].empty()) << page->dump();
    EXPECT_TRUE(app.wait_for_line("[test-probe] gate main app|name passed", kStep).has_value())
        << app.stderr_text();
}

TEST(Desktop, ClosingHidesMainASecondStartBringsItBackAndQuittingExitsZero) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    PrivateHome home;
    Program app(ZARVEL_DESKTOP, desktop_env());
    XClient x;
    ASSERT_TRUE(x.ok());
    std::optional<XWindowState> main;
    ASSERT_TRUE(eventually([&] { return (main = x.find(app.pid(), "Zarvel")) && main->viewable; }, kStart))
        << app.stderr_text();

    x.request_close(main->id);
    ASSERT_TRUE(eventually([&] { return (main = x.find(app.pid(), "Zarvel")) && !main->viewable; }, kStep))
        << "the close request did not hide main";
    EXPECT_TRUE(app.running());
    // Still hidden a moment later, the process alive: the close was prevented, not delayed.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.running());
    main = x.find(app.pid(), "Zarvel");
    ASSERT_TRUE(main.has_value());
    EXPECT_FALSE(main->viewable);

    Program second(ZARVEL_DESKTOP, desktop_env());
    EXPECT_EQ(second.wait_exit(kStep), 0) << second.stderr_text();
    EXPECT_TRUE(eventually([&] { return (main = x.find(app.pid(), "Zarvel")) && main->viewable; }, kStep))
        << "the second start did not bring main back\n" << app.stderr_text();
    // The second start opened no window of its own.
    EXPECT_FALSE(x.find(second.pid(), "Zarvel").has_value());

    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(kStep), 0) << app.stderr_text();
}

TEST(Desktop, ConfigurationFaultEndsTheStartWith101) {
    PrivateHome home;
    Program app(ZARVEL_DESKTOP_TESTING, desktop_env({{"ZARVEL_TEST_CONFIG_FAULT", "an injected fault"}}));
    EXPECT_EQ(app.wait_exit(kStep), 101);
    EXPECT_NE(app.stderr_text().find("error while building the configuration of Zarvel: an injected fault"),
              std::string::npos)
        << app.stderr_text();
}

TEST(Desktop, WithoutADisplayTheBuildFailsWith101) {
    PrivateHome home;
    Program app(ZARVEL_DESKTOP, desktop_env({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}));
    EXPECT_EQ(app.wait_exit(kStep), 101);
    EXPECT_NE(app.stderr_text().find("error while building Zarvel: "), std::string::npos)
        << app.stderr_text();
}

}  // namespace
}  // namespace zarvel::test
