/*
 * Checks the oauth module's sign-in URL gate and its query reader. check_sign_in_url takes a URL
 * and a host list, either provider_hosts() or microsoft_hosts(), and returns a result that is
 * either accepted or carries the sentence explaining why it refused. query_parameter returns one
 * decoded value from a query string, or nothing when the key is absent.
 */
#include "desktop/src/oauth/sign_in_url.hpp"

#include <gtest/gtest.h>

namespace zarvel::oauth {
namespace {

TEST(SignInUrl, AcceptsOnlyHttpsOnAListedHost) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"https://github.com/login/oauth/authorize?state=x", nullptr},
        {"https://GitHub.COM/login", nullptr},
        {"https://discord.com:8443/oauth2/authorize", nullptr},
        {"https://id.twitch.tv/oauth2/authorize", nullptr},
        {"https://accounts.spotify.com/authorize", nullptr},
        {"http://github.com/login", "Sign-in URL must use https"},
        {"https://evil.GitHub.com/login", "Refusing to open an unexpected sign-in host: evil.github.com"},
        {"https://github.com.evil.example/",
         "Refusing to open an unexpected sign-in host: github.com.evil.example"},
        {"https://evil.example@github.com/", nullptr},
        {"https://github.com@evil.example/", "Refusing to open an unexpected sign-in host: evil.example"},
        {"not a url", "Invalid sign-in URL"},
        {"https://", "Invalid sign-in URL"},
    };
    for (const auto& c : cases) {
        auto r = check_sign_in_url(c.url, provider_hosts());
        if (!c.error) {
            EXPECT_TRUE(r) << c.url << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.error) << c.url;
        }
    }
}

TEST(SignInUrl, UsesTheListItIsGiven) {
    EXPECT_TRUE(check_sign_in_url("https://LOGIN.microsoftonline.com/common/oauth2", microsoft_hosts()));
    EXPECT_EQ(check_sign_in_url("https://github.com/", microsoft_hosts()).error(),
              "Refusing to open an unexpected sign-in host: github.com");
}

// In the decoded value, %2B becomes '+' and '+' becomes a space. A key must match whole, so
// "xstate" and "states" are ignored. The first of repeated keys wins. An empty value is present,
// which differs from an absent one.
TEST(SignInUrl, ReadsQueryParameters) {
    EXPECT_EQ(query_parameter("a=1&state=x%2By+z", "state"), "x+y z");
    EXPECT_EQ(query_parameter("xstate=1&state=", "state"), "");
    EXPECT_EQ(query_parameter("state=a&state=b", "state"), "a");
    EXPECT_FALSE(query_parameter("states=1&tate=2", "state"));
    EXPECT_FALSE(query_parameter("", "state"));
}

}  // namespace
}  // namespace zarvel::oauth
