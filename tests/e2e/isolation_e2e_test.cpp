// The road of a page's call in the built test program under Xvfb: window.__ZARVEL__.invoke → the
// isolation frame (filter, then sealed under this start's key) → the native side opens the seal → the
// access gate → the command handler or a shell operation. Scripts run in the pages through the
// probe's driver, and the probe logs every call that reaches the command handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/json.hpp"

#include "tests/e2e/probe_driver.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStep = ProbeDriver::kStep;

bool has_display() {
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

std::string js(const json::Json& value) {
    return value.dump();
}

// zarvel-desktop-testing with a private HOME, a fake xdg-open first on its PATH that writes each
// argument list it gets as one line "[arg][arg]…" to a file, and the probe's script driver.
class ProbedDesktop {
public:
    explicit ProbedDesktop(Program::Env extra = {}) {
        const auto bin = home() / "bin";
        std::filesystem::create_directories(bin);
        opened_ = home() / "opened.txt";
        write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" +
                                         opened_.string() + "'\necho >> '" + opened_.string() + "'\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        if (!probe_.made()) return;
        const char* path = std::getenv("PATH");
        Program::Env env = {{"ZARVEL_TEST_PROBE_CONSOLE", "1"},
                            {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
        for (auto& e : extra) env.push_back(std::move(e));
        // WebKit writes console messages to standard output: the wrapper joins it to the error
        // output, which the test reads.
        const auto wrapper = home() / "zarvel-desktop-testing";
        write_file(wrapper, std::string("#!/bin/sh\nexec '") + ZARVEL_DESKTOP_TESTING + "' 1>&2\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        probe_.start(wrapper, std::move(env));
    }

    bool ready() const { return probe_.ready(); }
    std::string log() { return probe_.log(); }
    Program& app() { return probe_.app(); }
    std::string opened() { return read_file(opened_); }
    const std::filesystem::path& home() const { return probe_.home(); }

    // Runs the body of an async function in the page of window; its outcome {"ok": …} or {"error": …}.
    json::Json run(const std::string& window, const std::string& body) {
        return probe_.run(window, body);
    }
    // Calls through the page's bridge, as the front end does.
    json::Json invoke(const std::string& window, const std::string& command,
                          const json::Json& args = nullptr) {
        return probe_.invoke(window, command, args);
    }
    // Posts a message straight to the native message handler, past the isolation frame; the reply
    // as {"reply": …} or {"rejected": "…"}.
    json::Json post_raw(const std::string& window, const std::string& message_expression) {
        auto outcome =
            run(window, "try { return { reply: await window.webkit.messageHandlers.zarvel.postMessage(" +
                            message_expression + ") }; } catch (e) { return { rejected: String(e) }; }");
        return outcome.contains("ok") ? outcome["ok"] : outcome;
    }
    // How many calls of command from window reached the command handler so far.
    std::size_t reached(const std::string& window, const std::string& command) {
        const std::string line = "[test-probe] invoke " + window + " " + command + "\n";
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

private:
    ProbeDriver probe_;
    std::filesystem::path opened_;
};

// A refusal reached the page: an error, or a reply that carries one.
bool refused(const json::Json& raw) {
    if (raw.contains("rejected") || raw.contains("error")) return true;
    const auto reply = raw.value("reply", json::Json());
    return reply.is_object() && reply.contains("error") && !reply.contains("ok");
}

std::string refusal_text(const json::Json& raw) {
    if (raw.contains("rejected")) return raw["rejected"].get<std::string>();
    if (raw.contains("error") && raw["error"].is_string()) return raw["error"].get<std::string>();
    const auto reply = raw.value("reply", json::Json());
    if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
        return reply["error"].get<std::string>();
    return raw.dump();
}

constexpr const char* kNotACommand = "\"zarvel_isolation_refused\" is not a command of this program";
constexpr const char* kWarning = "[zarvel isolation] refused a native call:";

TEST(Isolation, FilteredAndUngrantedCallsFailAtOnceAndUnsealedCallsNeverReachTheCommands) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    ProbedDesktop d;
    ASSERT_TRUE(d.ready()) << d.log();

    // A sealed call of a command reaches the command handler and answers.
    auto clock = d.invoke("main", "zarvel_clock_offset");
    ASSERT_TRUE(clock.contains("ok")) << clock.dump() << d.log();
    EXPECT_EQ(d.reached("main", "zarvel_clock_offset"), 1u);

    // Names the filter refuses go on renamed and fail at once as no command; the page's console
    // shows the warning with the name, cut to 120 characters.
    const std::string long_name = "zarvel_" + std::string(114, 'a');  // 121 characters
    for (const std::string& name : {std::string("Zarvel_clock_offset"), std::string("window|Inner_size"),
                                    std::string("no_such_facility|inner_size"), long_name}) {
        auto outcome = d.invoke("main", name);
        EXPECT_EQ(outcome.value("error", ""), kNotACommand) << name << ": " << outcome.dump();
    }
    EXPECT_EQ(d.reached("main", "Zarvel_clock_offset"), 0u);
    auto warned = [&](const std::string& name) {
        return d.app().wait_for_line(std::string(kWarning) + " " + name, 5s).has_value();
    };
    EXPECT_TRUE(warned("Zarvel_clock_offset")) << d.log();
    EXPECT_TRUE(warned("window|Inner_size"));
    auto long_warning = d.app().wait_for_line(std::string(kWarning) + " " + long_name.substr(0, 120), 5s);
    ASSERT_TRUE(long_warning.has_value());
    EXPECT_EQ(long_warning->find(long_name), std::string::npos) << "the warning shows 120 characters at most";

    // A facility operation passes the filter and is refused by the access gate: setting the size is
    // not granted, even to main; reading it is granted to main and not to the tray panel.
    auto set_size = d.invoke("main", "window|set_size", {{"width", 300}, {"height", 200}});
    EXPECT_EQ(set_size.value("error", ""), "The window \"main\" can't use window|set_size")
        << set_size.dump();
    EXPECT_FALSE(warned("window|set_size"));
    auto from_tray = d.invoke("zarvel-tray-panel", "window|inner_size");
    EXPECT_EQ(from_tray.value("error", ""), "The window \"zarvel-tray-panel\" can't use window|inner_size")
        << from_tray.dump();
    auto from_main = d.invoke("main", "window|inner_size");
    EXPECT_TRUE(from_main.contains("ok") && from_main["ok"].is_object()) << from_main.dump();

    // Past the isolation frame: a plain call with the bridge's token, one without it, and a made-up
    // seal are refused and never reach the command handler.
    const std::string plain = "JSON.stringify({ cmd: 'zarvel_clock_offset', args: null, headers: null })";
    const std::string forged =
        "JSON.stringify({ cmd: 'zarvel_clock_offset', sealed: { nonce: btoa('123456789012'), data: "
        "btoa('0123456789abcdef0123456789abcdef') } })";
    for (const std::string& message :
         {"{ token: '@BRIDGE_TOKEN@', json: " + plain + " }", "{ json: " + plain + " }",
          "{ token: 'not-the-token', json: " + plain + " }",
          "{ token: '@BRIDGE_TOKEN@', json: " + forged + " }"}) {
        auto raw = d.post_raw("main", message);
        EXPECT_TRUE(refused(raw)) << message << ": " << raw.dump();
    }
    auto unsealed = d.post_raw("main", "{ token: '@BRIDGE_TOKEN@', json: " + plain + " }");
    EXPECT_EQ(refusal_text(unsealed),
              "The call was refused because it did not come through the isolation page");
    EXPECT_EQ(d.reached("main", "zarvel_clock_offset"), 1u) << "only the sealed call got through";

    // The same call sealed by the isolation frame and posted the same way is taken.
    auto sealed = d.post_raw("main",
                             "{ token: '@BRIDGE_TOKEN@', json: JSON.stringify(await "
                             "window.__ZARVEL_ISOLATION__.seal('zarvel_clock_offset', null, null)) }");
    EXPECT_FALSE(refused(sealed)) << sealed.dump();
    EXPECT_EQ(d.reached("main", "zarvel_clock_offset"), 2u);
}

TEST(Isolation, TheLinkOpenerOpensAMailLinkWithItsOwnArgumentAndRefusesFilesAndOtherWindows) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    ProbedDesktop d;
    ASSERT_TRUE(d.ready()) << d.log();

    auto mail = d.invoke("main", "opener|open_url", {{"url", "mailto:a@example.com"}});
    ASSERT_TRUE(mail.contains("ok")) << mail.dump();
    EXPECT_TRUE(eventually([&] { return d.opened() == "[mailto:a@example.com]\n"; }, kStep)) << d.opened();

    // A link is one argument, never shell text.
    const auto mark = d.home() / "ran";
    const std::string link = "https://example.com/a;$(touch$IFS" + mark.string() + ")";
    auto web = d.invoke("main", "opener|open_url", {{"url", link}});
    ASSERT_TRUE(web.contains("ok")) << web.dump();
    std::string lines;
    EXPECT_TRUE(eventually(
        [&] { return (lines = d.opened()).find("\n[https://example.com/") != std::string::npos; }, kStep))
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '['), 2) << lines;
    EXPECT_FALSE(std::filesystem::exists(mark));

    // The filter lets only web and mail links through; other windows are refused by the gate.
    for (const std::string& url : {std::string("file:///etc/passwd"), std::string("tel:+123"),
                                   std::string("ftp://example.com/"), std::string("relative/path")}) {
        auto outcome = d.invoke("main", "opener|open_url", {{"url", url}});
        EXPECT_EQ(outcome.value("error", ""), kNotACommand) << url << ": " << outcome.dump();
    }
    auto reveal = d.invoke("main", "opener|reveal_item_in_dir", {{"path", d.home().string()}});
    EXPECT_EQ(reveal.value("error", ""), kNotACommand) << reveal.dump();
    auto tray = d.invoke("zarvel-tray-panel", "opener|open_url", {{"url", "mailto:a@example.com"}});
    EXPECT_EQ(tray.value("error", ""), "The window \"zarvel-tray-panel\" can't use opener|open_url")
        << tray.dump();

    std::this_thread::sleep_for(500ms);  // a stray xdg-open would have written by now
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << d.opened();
    EXPECT_EQ(d.opened(), lines);
}

TEST(Isolation, ACallSealedInOneStartDoesNotOpenInTheNext) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    const std::string seal =
        "return JSON.stringify(await window.__ZARVEL_ISOLATION__.seal('zarvel_clock_offset', "
        "null, null));";
    std::string first_sealed;
    {
        ProbedDesktop first;
        ASSERT_TRUE(first.ready()) << first.log();
        auto sealed = first.run("main", seal);
        ASSERT_TRUE(sealed.contains("ok") && sealed["ok"].is_string()) << sealed.dump();
        first_sealed = sealed["ok"].get<std::string>();
        // It opens in its own start.
        auto taken = first.post_raw("main", "{ token: '@BRIDGE_TOKEN@', json: " + js(first_sealed) + " }");
        EXPECT_FALSE(refused(taken)) << taken.dump();
        EXPECT_EQ(first.reached("main", "zarvel_clock_offset"), 1u);
    }
    ProbedDesktop second;
    ASSERT_TRUE(second.ready()) << second.log();
    auto replayed = second.post_raw("main", "{ token: '@BRIDGE_TOKEN@', json: " + js(first_sealed) + " }");
    EXPECT_EQ(refusal_text(replayed),
              "The call was refused because it did not come through the isolation page")
        << replayed.dump();
    EXPECT_EQ(second.reached("main", "zarvel_clock_offset"), 0u);
    // The second start's own seal opens there.
    auto own = second.run("main", seal);
    ASSERT_TRUE(own.contains("ok") && own["ok"].is_string()) << own.dump();
    EXPECT_NE(own["ok"], first_sealed);
    auto taken = second.post_raw(
        "main", "{ token: '@BRIDGE_TOKEN@', json: " + js(own["ok"].get<std::string>()) + " }");
    EXPECT_FALSE(refused(taken)) << taken.dump();
    EXPECT_EQ(second.reached("main", "zarvel_clock_offset"), 1u);
}

}  // namespace
}  // namespace zarvel::test
