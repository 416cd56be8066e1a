// The Microsoft sign-in window as the command opens it in a headless application: the window, the
// navigations its hook lets through, the redirect page's event and the close.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "desktop/src/commands/dispatcher.hpp"
#include "desktop/src/commands/registry.hpp"
#include "shell/app.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::commands {
void bind_oauth_commands(Binder& b);

namespace {

using Json = json::Json;
constexpr const char* kLabel = "microsoft-oauth";

// Runs a headless application on the test's thread and the test body on a second thread, which
// reaches the application only through work posted to the main thread.
class MicrosoftWindow : public ::testing::Test {
protected:
    template <class F>
    auto on_main(F f) {
        using R = std::invoke_result_t<F&>;
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        app_->post([f = std::move(f), done]() mutable {
            if constexpr (std::is_void_v<R>) {
                f();
                done->set_value();
            } else {
                done->set_value(f());
            }
        });
        return result.get();
    }

    // The reply of zarvel_start_microsoft_login called from `window`: "null" or "error: <text>".
    std::string start(const std::string& url, const std::string& window = "main") {
        auto done = std::make_shared<std::promise<std::string>>();
        auto result = done->get_future();
        on_main([&] {
            shell::InvokeCall c;
            c.app = app_;
            c.window = window;
            c.command = "zarvel_start_microsoft_login";
            c.payload = Json{{"url", url}};
            c.responder = test::reply_text(done);
            EXPECT_TRUE(dispatch_command(registry_, c));
        });
        return result.get();
    }

    std::optional<shell::WindowInfo> window() {
        return on_main([this] { return app_->window_info(kLabel); });
    }

    // The oauth_callback payloads seen so far, taken.
    std::vector<Json> take_callbacks() {
        std::lock_guard lock(mutex_);
        return std::exchange(callbacks_, {});
    }

    void run(const std::function<void()>& body) {
        shell::AppSettings settings;
        settings.identifier = "test.microsoft-window";
        shell::WindowDefinition main;
        main.label = "main";
        settings.windows = {main};
        auto built = shell::AppBuilder().build(std::move(settings), shell::BackendKind::headless);
        ASSERT_TRUE(built) << built.error();
        std::unique_ptr<shell::App> app = std::move(*built);
        app_ = app.get();
        app->set_event_observer(
            [this](const std::string& event, const std::optional<std::string>& target, const Json& payload) {
                EXPECT_FALSE(target) << event;  // to every listener
                std::lock_guard lock(mutex_);
                if (event == "oauth_callback") callbacks_.push_back(payload);
            });
        std::thread driver;
        app->run([&](shell::App& a, const shell::RunEvent& e) {
            if (e.kind != shell::RunEventKind::ready) return;
            driver = std::thread([&] {
                body();
                a.exit(0);
            });
        });
        driver.join();
    }

    test::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::PrivateHome home_;
    const Registry registry_{&bind_oauth_commands, false};
    shell::App* app_ = nullptr;
    std::mutex mutex_;
    std::vector<Json> callbacks_;
};

TEST_F(MicrosoftWindow, OpensOnTheCheckedUrlOnceAndClosesByHandSilently) {
    run([&] {
        EXPECT_EQ(start("https://Login.Live.com/oauth20_authorize.srf?client_id=1&x=a b"), "null");
        auto w = window();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->title, "Sign in to Microsoft");
        EXPECT_TRUE(w->visible);
        EXPECT_EQ(w->url, "https://login.live.com/oauth20_authorize.srf?client_id=1&x=a%20b");

        // A second call while it is open (from any window): the window layer's error, nothing changes.
        EXPECT_EQ(
            start("https://login.microsoftonline.com/common/oauth2/v2.0/authorize", "zarvel-tray-panel"),
            "error: A window labelled \"microsoft-oauth\" already exists");
        EXPECT_EQ(window()->url, w->url);

        // Closed by the user: nothing is emitted, and a new call opens a new window.
        EXPECT_TRUE(on_main([this] { return app_->close_window(kLabel); }));
        EXPECT_FALSE(window());
        EXPECT_TRUE(take_callbacks().empty());
        EXPECT_EQ(
            start("https://login.microsoftonline.com/common/oauth2/v2.0/authorize", "zarvel-tray-panel"),
            "null");
        EXPECT_EQ(window()->url, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize");
        EXPECT_TRUE(on_main([this] { return app_->close_window(kLabel); }));

        // URLs the check refuses open nothing.
        const std::pair<const char*, const char*> refused[] = {
            {"http://login.live.com/oauth20_authorize.srf", "error: Sign-in URL must use https"},
            {"https://Login.Example.com/",
             "error: Refusing to open an unexpected sign-in host: login.example.com"},
            {"file:///etc/passwd", "error: Sign-in URL must use https"},
            {"not a url", "error: Invalid sign-in URL"},
        };
        for (const auto& [url, reply] : refused) {
            EXPECT_EQ(start(url), reply) << url;
            EXPECT_FALSE(window()) << url;
        }
    });
}

TEST_F(MicrosoftWindow, NavigationsAreHeldToHttpsOnTheTwoHostsAndTheRedirectPageEndsTheSignIn) {
    struct Case {
        const char* target;
        bool allowed;
        const char* callback;  // the oauth_callback payload, which also closes the window
    };
    const Case cases[] = {
        {"https://login.live.com/ppsecure/post.srf?x=1", true, nullptr},
        {"https://LOGIN.MicrosoftOnline.com/common/oauth2/v2.0/authorize", true, nullptr},
        {"https://login.live.com:443/oauth20_authorize.srf", true, nullptr},
        // Other schemes on the allowed hosts, and pages without a host.
        {"http://login.live.com/oauth20_authorize.srf", false, nullptr},
        {"http://login.live.com/oauth20_desktop.srf?code=abc", false, nullptr},
        {"wss://login.live.com/", false, nullptr},
        {"file:///etc/passwd", false, nullptr},
        {"file://login.live.com/etc/passwd", false, nullptr},
        {"javascript:alert(1)", false, nullptr},
        {"data:text/html,<p>hi</p>", false, nullptr},
        {"blob:https://login.live.com/0b4c9f7e-7f6b-4b9e-9f3e-2f0f8d3c1a11", false, nullptr},
        {"zarvel://localhost/index.html", false, nullptr},
        {"about:blank", false, nullptr},
        {"", false, nullptr},
        // Other hosts.
        {"https://accounts.example.com/o/oauth2/auth", false, nullptr},
        {"https://login.live.com.example.com/", false, nullptr},
        {"https://127.0.0.1/", false, nullptr},
        // The desktop redirect page: its query as written, or "error=unknown".
        {"https://login.live.com/oauth20_desktop.srf?code=abc&state=x", false, "code=abc&state=x"},
        {"https://LOGIN.LIVE.COM/oauth20_desktop.srf?code=a%2Fb&state=%20#top", false,
         "code=a%2Fb&state=%20"},
        {"https://login.live.com/oauth20_desktop.srf?", false, ""},
        {"https://login.live.com/oauth20_desktop.srf", false, "error=unknown"},
        // Only on that host and at that exact path.
        {"https://login.microsoftonline.com/oauth20_desktop.srf?code=abc", true, nullptr},
        {"https://login.live.com/OAUTH20_DESKTOP.SRF?code=abc", true, nullptr},
    };
    run([&] {
        for (const auto& c : cases) {
            if (!window()) {
                ASSERT_EQ(start("https://login.live.com/oauth20_authorize.srf"), "null");
            }
            const bool allowed = on_main([&] { return app_->navigation_allowed(kLabel, c.target); });
            EXPECT_EQ(allowed, c.allowed) << c.target;
            on_main([] {});  // a close asked for by the hook has run by now
            const auto callbacks = take_callbacks();
            if (c.callback) {
                EXPECT_EQ(callbacks, std::vector<Json>{Json(c.callback)}) << c.target;
                EXPECT_FALSE(window()) << c.target;
            } else {
                EXPECT_TRUE(callbacks.empty()) << c.target;
                EXPECT_TRUE(window()) << c.target;
            }
        }

        // Through the window itself: a refused page leaves it where it was.
        if (!window()) {
            ASSERT_EQ(start("https://login.live.com/oauth20_authorize.srf"), "null");
        }
        EXPECT_FALSE(on_main([this] { return app_->navigate(kLabel, "http://login.live.com/"); }));
        EXPECT_EQ(window()->url, "https://login.live.com/oauth20_authorize.srf");
        EXPECT_TRUE(
            on_main([this] { return app_->navigate(kLabel, "https://login.live.com/ppsecure/post.srf"); }));
        EXPECT_EQ(window()->url, "https://login.live.com/ppsecure/post.srf");
        EXPECT_FALSE(on_main([this] {
            return app_->navigate(kLabel, "https://login.live.com/oauth20_desktop.srf?code=z&state=y");
        }));
        on_main([] {});
        EXPECT_EQ(take_callbacks(), std::vector<Json>{Json("code=z&state=y")});
        EXPECT_FALSE(window());
    });
}

}  // namespace
}  // namespace zarvel::commands
