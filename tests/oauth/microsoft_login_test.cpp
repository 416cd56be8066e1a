/*
 * Checks the Microsoft sign-in window logic against a fake window layer. microsoft_navigation
 * decides, for each target URL, whether to allow it and whether it is the redirect page carrying a
 * callback query. start_microsoft_login checks and normalises the URL and asks the layer for a
 * labelled 500×600 window with a navigation policy. When that policy sees the redirect page, it
 * emits oauth_callback, closes the window and refuses the navigation.
 */
#include "desktop/src/oauth/microsoft_login.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarvel::oauth {
namespace {

TEST(MicrosoftLogin, NavigationTable) {
    struct Case {
        const char* target;
        bool allow;
        const char* callback;  // nullptr: no callback
    };
    // Allowed pages use https on login.live.com or login.microsoftonline.com, and the host matches
    // in any case.
    const Case cases[] = {
        {"https://login.live.com/oauth20_authorize.srf?client_id=1", true, nullptr},
        {"https://LOGIN.LIVE.COM/ppsecure/post.srf", true, nullptr},
        {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize", true, nullptr},
        {"https://login.live.com/oauth20_desktop.srf?code=abc&state=x", false, "code=abc&state=x"},
        {"https://login.live.com/oauth20_desktop.srf?code=a%20b#frag", false, "code=a%20b"},
        {"https://login.live.com/oauth20_desktop.srf?", false, ""},
        {"https://login.live.com/oauth20_desktop.srf", false, "error=unknown"},
        // Only the Microsoft account host serves the redirect page, and its path is exact.
        {"https://login.microsoftonline.com/oauth20_desktop.srf?code=1", true, nullptr},
        {"https://login.live.com/OAUTH20_DESKTOP.SRF?code=1", true, nullptr},
        // https only, and only the two hosts.
        {"http://login.live.com/oauth20_authorize.srf", false, nullptr},
        {"http://login.live.com/oauth20_desktop.srf?code=1", false, nullptr},
        {"https://accounts.google.com/o/oauth2/auth", false, nullptr},
        {"https://evil.login.live.com/", false, nullptr},
        {"about:blank", false, nullptr},
        {"data:text/html,hi", false, nullptr},
        {"javascript:alert(1)", false, nullptr},
        {"", false, nullptr},
    };
    // For the redirect page the callback is the query without its fragment. A bare "?" gives an
    // empty string, and no query at all gives "error=unknown".
    for (const auto& c : cases) {
        const auto d = microsoft_navigation(c.target);
        EXPECT_EQ(d.allow, c.allow) << c.target;
        if (c.callback) {
            EXPECT_EQ(d.callback, c.callback) << c.target;
        } else {
            EXPECT_FALSE(d.callback) << c.target;
        }
    }
}

// Like the real window layer, it refuses a second window with a label already in use. It keeps
// each window's policy so the test can call it directly.
struct FakeShell {
    struct Window {
        std::string label, url, title;
        int width, height;
        std::function<bool(const std::string&)> policy;
    };
    std::vector<Window> windows;
    std::vector<std::string> closed;
    std::vector<std::pair<std::string, json::Json>> events;

    MicrosoftWindowServices services() {
        MicrosoftWindowServices s;
        s.create_window = [this](const std::string& label, const std::string& url, const std::string& title,
                                 int w, int h, std::function<bool(const std::string&)> policy) -> Status {
            for (const auto& win : windows)
                if (win.label == label) return fail("a window labelled " + label + " already exists");
            windows.push_back({label, url, title, w, h, std::move(policy)});
            return {};
        };
        s.close_window = [this](const std::string& label) { closed.push_back(label); };
        s.emit = [this](const std::string& e, const json::Json& p) { events.emplace_back(e, p); };
        return s;
    }
};

TEST(MicrosoftLogin, OpensTheWindowOnTheCheckedUrl) {
    FakeShell shell;
    // The mixed-case host and the space in the query show up normalised in the window URL below.
    ASSERT_TRUE(start_microsoft_login("https://Login.MicrosoftOnline.com/common/oauth2/authorize?x=a b",
                                      shell.services()));
    ASSERT_EQ(shell.windows.size(), 1u);
    const auto& w = shell.windows[0];
    EXPECT_EQ(w.label, "microsoft-oauth");
    EXPECT_EQ(w.title, "Sign in to Microsoft");
    EXPECT_EQ(w.width, 500);
    EXPECT_EQ(w.height, 600);
    EXPECT_EQ(w.url, "https://login.microsoftonline.com/common/oauth2/authorize?x=a%20b");

    // A second call while it is open: the window layer's error, the window unchanged.
    EXPECT_EQ(start_microsoft_login("https://login.live.com/oauth20_authorize.srf", shell.services()).error(),
              "a window labelled microsoft-oauth already exists");
    EXPECT_EQ(shell.windows.size(), 1u);

    // The redirect page: the event, the window closed, the navigation refused.
    EXPECT_TRUE(w.policy("https://login.live.com/ppsecure/post.srf"));
    // The redirect page is refused while its query is emitted and the window closed.
    EXPECT_FALSE(w.policy("https://login.live.com/oauth20_desktop.srf?code=abc&state=x"));
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0].first, "oauth_callback");
    EXPECT_EQ(shell.events[0].second, json::Json("code=abc&state=x"));
    EXPECT_EQ(shell.closed, std::vector<std::string>{"microsoft-oauth"});
    // An unlisted host is refused without a further event.
    EXPECT_FALSE(w.policy("https://example.com/"));
    EXPECT_EQ(shell.events.size(), 1u);
}

TEST(MicrosoftLogin, RefusesOtherUrlsAndOpensNothing) {
    FakeShell shell;
    // The checks reject a non-https scheme, an unexpected host (shown lowercased) and an
    // unparsable URL, each before any window is created.
    EXPECT_EQ(start_microsoft_login("http://login.live.com/", shell.services()).error(),
              "Sign-in URL must use https");
    EXPECT_EQ(start_microsoft_login("https://Accounts.Example.com/", shell.services()).error(),
              "Refusing to open an unexpected sign-in host: accounts.example.com");
    EXPECT_EQ(start_microsoft_login("::", shell.services()).error(), "Invalid sign-in URL");
    EXPECT_TRUE(shell.windows.empty());
}

}  // namespace
}  // namespace zarvel::oauth
