// The link opener in the built test program under Xvfb: what a page would open in a new window or
// tab goes to the system's handler when it is a web, mail or telephone link, and nowhere otherwise.
// A fake xdg-open first on the program's PATH writes each argument list it gets as one line.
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

TEST(LinkOpener, NewWindowLinksGoToTheSystemsHandlerAsOneArgumentAndTheRestAreDropped) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    ProbeDriver probe;
    ASSERT_TRUE(probe.made());
    const auto bin = probe.home() / "bin";
    std::filesystem::create_directories(bin);
    const auto opened = probe.home() / "opened.txt";
    write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + opened.string() +
                                     "'\necho >> '" + opened.string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    probe.start(ZARVEL_DESKTOP_TESTING, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(probe.ready()) << probe.log();

    // Each case: how the page asks, and the line the handler gets ("" for none). The cases run one at
    // a time in this order; a dropped one would show up as a stray line before the next.
    struct Case {
        const char* how;
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"target=_blank https", "link('https://example.com/a?b=1#c', '_blank').click();", "[https://example.com/a?b=1#c]"},
        {"target=_blank mailto", "link('mailto:a@example.com', '_blank').click();", "[mailto:a@example.com]"},
        {"window.open tel", "window.open('tel:+1-555-0100');", "[tel:+1-555-0100]"},
        {"window.open http", "window.open('http://example.com/w', 'other');", "[http://example.com/w]"},
        {"shell text stays text", "link('https://example.com/;$(touch$IFS@MARK@)', '_blank').click();",
         "[https://example.com/;$(touch$IFS@MARK@)]"},
        // Dropped: other schemes, the program's own pages, a click the page handled itself.
        {"file", "link('file:///etc/passwd', '_blank').click();", ""},
        {"ftp", "window.open('ftp://example.com/');", ""},
        {"own page", "window.open('zarvel://localhost/tray.html');", ""},
        {"handled by the page",
         "var a = link('https://example.com/handled', '_blank'); a.addEventListener('click', function (e) { e.preventDefault(); }); a.click();",
         ""},
    };
    const std::string helpers =
        "function link(href, target) { var a = document.createElement('a'); a.href = href; if (target) a.target = target;"
        " a.textContent = 'x'; document.body.appendChild(a); return a; }\n"
        "";
    const auto mark = probe.home() / "ran";
    std::string expected_text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string script = c.script, expected = c.expected;
        for (std::string* s : {&script, &expected})
            for (auto at = s->find("@MARK@"); at != std::string::npos; at = s->find("@MARK@"))
                s->replace(at, 6, mark.string());
        auto outcome = probe.run("main", helpers + script + "\nreturn true;");
        ASSERT_TRUE(outcome.contains("ok")) << outcome.dump();
        if (!expected.empty()) {
            expected_text += expected + "\n";
            EXPECT_TRUE(eventually([&] { return read_file(opened) == expected_text; }, ProbeDriver::kStep))
                << read_file(opened);
        } else {
            std::this_thread::sleep_for(300ms);  // a stray xdg-open would have written by now
            EXPECT_EQ(read_file(opened), expected_text);
        }
        expected_text = read_file(opened);
    }
    EXPECT_FALSE(std::filesystem::exists(mark));
    // (A middle or Ctrl/Shift click takes the same road in the shell; a script's synthetic click
    // carries no modifier into the web engine's navigation, so it is not tried here.)
    // No window was made and the page stayed where it was.
    auto labels = probe.run("main", "return location.href;");
    EXPECT_EQ(labels.value("ok", ""), "zarvel://localhost/index.html") << labels.dump();
    probe.stop();
}

}  // namespace
}  // namespace zarvel::test
