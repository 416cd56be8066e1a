// zarvel-desktop's start-up services and hooks, without a display.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/config/app_context.hpp"
#include "desktop/src/lib/core_config.hpp"
#include "desktop/src/lib/generations.hpp"
#include "desktop/src/lib/lib.hpp"
#include "desktop/src/lib/tray_state.hpp"
#include "shell/app.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::lib {
namespace {

using test::ScopedEnv;

// Each row sets XDG_DATA_HOME, HOME and XDG_CONFIG_HOME (nullopt unsets a variable) and checks
// data_dir(). A value counts only once it is trimmed, including non-ASCII white space, and is
// absolute valid UTF-8. The data folder is tried first, then HOME plus .local/share, then the
// config folder, each with Tovik/Zarvel added. For example, data "relative/data" with home "/h"
// gives "/h/.local/share/Tovik/Zarvel". When no value qualifies, the result is empty.
TEST(DataDir, FromTheXdgFoldersTrimmedAndAbsoluteOnly) {
    struct Case {
        std::optional<std::string> data, home, config;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/d", "/h", "/c", "/d/Tovik/Zarvel"},
        {"  /d/x \t\n", "/h", "/c", "/d/x/Tovik/Zarvel"},            // padded: trimmed
        {"/d\u00a0", "/h", "/c", "/d/Tovik/Zarvel"},                 // Unicode white space
        {std::nullopt, "/h", "/c", "/h/.local/share/Tovik/Zarvel"},  // unset: the XDG default
        {"", "/h", "/c", "/h/.local/share/Tovik/Zarvel"},            // blank
        {"   ", "/h", "/c", "/h/.local/share/Tovik/Zarvel"},
        {"relative/data", "/h", "/c", "/h/.local/share/Tovik/Zarvel"},  // relative: ignored
        {std::nullopt, std::nullopt, "/c", "/c/Tovik/Zarvel"},          // the config folder
        {std::nullopt, "home", " /c ", "/c/Tovik/Zarvel"},
        {std::nullopt, std::nullopt, "rel", std::nullopt},
        {" ", " ", " ", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"\xff/bad", std::nullopt, "/c", "/c/Tovik/Zarvel"},  // not UTF-8: as if unset
    };
    for (const auto& c : cases) {
        // Tags any failure with the row's three inputs, so the failing case can be told apart from
        // the others.
        SCOPED_TRACE(c.data.value_or("<unset>") + " | " + c.home.value_or("<unset>") + " | " +
                     c.config.value_or("<unset>"));
        // These are declared inside the loop body, so each row's three variables are set before
        // data_dir() reads them.
        ScopedEnv data("XDG_DATA_HOME", c.data), home("HOME", c.home), config("XDG_CONFIG_HOME", c.config);
        auto dir = data_dir();
        if (c.expected) {
            ASSERT_TRUE(dir.has_value());
            EXPECT_EQ(dir->string(), *c.expected);
        } else {
            // gtest evaluates the streamed message only when the assertion fails, and it fails
            // only when dir holds a value, so dir->string() is safe here.
            EXPECT_FALSE(dir.has_value()) << dir->string();
        }
    }
}

// Besides ASCII spaces, the em space and ideographic space are trimmed too. A value that is blank
// after trimming is treated the same as an unset variable.
TEST(DataDir, ReadEnvNonempty) {
    ScopedEnv a("ZARVEL_TEST_ENV_A", "\u2003 value \u3000");
    ScopedEnv b("ZARVEL_TEST_ENV_B", "\u2003 ");
    ScopedEnv c("ZARVEL_TEST_ENV_C", std::nullopt);
    EXPECT_EQ(read_env_nonempty("ZARVEL_TEST_ENV_A"), "value");
    EXPECT_EQ(read_env_nonempty("ZARVEL_TEST_ENV_B"), std::nullopt);
    EXPECT_EQ(read_env_nonempty("ZARVEL_TEST_ENV_C"), std::nullopt);
}

// Without a token, both the API and realtime origins are the built-in origin. A given token is
// carried through unchanged, including its inner space.
TEST(CoreConfig, BothOriginsAreTheBuiltInOneAndTheTokenIsCarried) {
    auto none = core_config(std::nullopt);
    // Checked for being non-empty so that the equality checks below cannot pass on two empty
    // strings.
    EXPECT_FALSE(builtin_core_origin().empty());
    EXPECT_EQ(none.api_origin, builtin_core_origin());
    EXPECT_EQ(none.realtime_origin, none.api_origin);
    EXPECT_EQ(none.session_token, std::nullopt);
    auto with = core_config(std::string("tok en"));
    EXPECT_EQ(with.session_token, "tok en");
    EXPECT_EQ(with.realtime_origin, builtin_core_origin());
}

// Only exit_requested advances the three poller generation counters. The counters are read into
// baselines first, so the test compares differences and not absolute values.
TEST(ExitHook, BumpsTheThreeCountersOnEachExitRequestOnly) {
    auto built = shell::AppBuilder().build(shell::AppSettings{}, shell::BackendKind::headless);
    ASSERT_TRUE(built);
    const auto ptt = ptt_poller_generation.load(), toggle = toggle_keys_poller_generation.load(),
               clips = clip_keys_poller_generation.load();
    // A ready event and a plain exit event must leave the counters alone.
    app_exit_hook(**built, shell::RunEvent{shell::RunEventKind::ready, 0});
    app_exit_hook(**built, shell::RunEvent{shell::RunEventKind::exit, 0});
    EXPECT_EQ(ptt_poller_generation.load(), ptt);
    app_exit_hook(**built, shell::RunEvent{shell::RunEventKind::exit_requested, 0});
    app_exit_hook(**built, shell::RunEvent{shell::RunEventKind::exit_requested, 0});
    // Two requests give +2, which shows each request increments the counters rather than setting
    // them to a fixed value.
    EXPECT_EQ(ptt_poller_generation.load(), ptt + 2);
    EXPECT_EQ(toggle_keys_poller_generation.load(), toggle + 2);
    EXPECT_EQ(clip_keys_poller_generation.load(), clips + 2);
}

// A headless app wired with the program's window hook, `main` plus another window.
struct HooksFixture : ::testing::Test {
    std::unique_ptr<shell::App> app;
    void SetUp() override {
        shell::AppBuilder builder;
        // The hook goes on the builder before build(), so it is in place for every window the app
        // creates.
        builder.on_window_event(&on_main_window_event);
        shell::AppSettings settings;
        shell::WindowDefinition main, other;
        main.label = "main";
        // This second label shows the hook treats only "main" specially.
        other.label = "microsoft-oauth";
        settings.windows = {main, other};
        auto built = builder.build(std::move(settings), shell::BackendKind::headless);
        ASSERT_TRUE(built);
        app = std::move(*built);
    }
};

TEST_F(HooksFixture, ClosingMainHidesItAndASecondStartBringsItBack) {
    int code = app->run([](shell::App& a, const shell::RunEvent& e) {
        if (e.kind != shell::RunEventKind::ready) return;
        // close_window succeeds, yet main still exists and is hidden: the hook turned the close
        // into a hide.
        ASSERT_TRUE(a.close_window("main"));
        ASSERT_TRUE(a.has_window("main"));
        EXPECT_FALSE(a.window_info("main")->visible);
        // Minimizing main and hiding its web view as well gives the second start three more states
        // to undo.
        ASSERT_TRUE(a.minimize_window("main"));
        ASSERT_TRUE(a.set_web_view_visible("main", false));

        // Closing the other window really removes it, unlike main.
        ASSERT_TRUE(a.close_window("microsoft-oauth"));  // other windows close as usual
        EXPECT_FALSE(a.has_window("microsoft-oauth"));

        // A second start arrives on another thread; the steps run on the main thread in order.
        std::thread([&a] {
            // This runs off the main thread. The arguments and working directory passed here do
            // not affect what happens to main.
            on_second_instance(a, {"zarvel-desktop", "--ignored"}, "/");
            // The check is posted after on_second_instance returns and runs on the main thread
            // after its steps, so it sees their result.
            a.post([&a] {
                auto info = a.window_info("main");
                EXPECT_TRUE(info->visible);
                EXPECT_FALSE(info->minimized);
                EXPECT_TRUE(info->web_view_visible);
                EXPECT_TRUE(info->focused);
                // exit(0) ends run(), which is why code is 0 below.
                a.exit(0);
            });
        }).detach();
    });
    EXPECT_EQ(code, 0);
}

TEST(ShowMainWindow, WithoutMainDoesNothing) {
    auto built = shell::AppBuilder().build(shell::AppSettings{}, shell::BackendKind::headless);
    ASSERT_TRUE(built);
    show_main_window(**built);
    // The thread is joined before the check, so the call from another thread has returned by then.
    std::thread([&] { show_main_window(**built); }).join();
    // No main window was created by either call.
    EXPECT_TRUE((*built)->window_labels().empty());
}

TEST(Setup, RegistersTrayStateAndLeavesTheHiddenTrayPanelForLater) {
    auto context = config::context_thread_main(config::frontend_asset_table());
    ASSERT_TRUE(context) << context.error();
    auto built = shell::AppBuilder().build(shell::AppSettings{}, shell::BackendKind::headless);
    ASSERT_TRUE(built);
    shell::App& app = **built;
    // setup alone must not create the tray panel.
    ASSERT_TRUE(setup(app, *context));
    // Nothing but main before main's page has loaded; the rest comes once, when asked for.
    EXPECT_FALSE(app.has_window(kTrayPanelWindow));
    finish_setup(app);
    // Calling finish_setup twice still leaves exactly one window, so the second call adds nothing.
    finish_setup(app);
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{kTrayPanelWindow});
    auto tray = app.state<TrayState>();
    ASSERT_NE(tray, nullptr);
    // lock() yields an optional, which is asserted to hold a value before it is dereferenced.
    auto state = tray->state.lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->voice, "idle");
    EXPECT_EQ((*state)->update, "idle");
    auto panel = app.window_info(kTrayPanelWindow);
    ASSERT_TRUE(panel.has_value());
    EXPECT_FALSE(panel->visible);
    EXPECT_EQ(panel->url, "zarvel://localhost/tray.html");
    EXPECT_EQ(panel->title, "Zarvel quick menu");

    // The main window of the configuration becomes the shell's `main`.
    auto settings = shell_settings(std::make_shared<const config::AppContext>(std::move(*context)));
    ASSERT_EQ(settings.windows.size(), 1u);
    const auto& main = settings.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(shell::resolve_page_url(main.url), "zarvel://localhost/index.html");
    EXPECT_EQ(main.size.width, 1320);
    EXPECT_EQ(main.size.height, 820);
    ASSERT_TRUE(main.min_size.has_value());
    EXPECT_EQ(main.min_size->width, 800);
    EXPECT_EQ(main.min_size->height, 520);
    EXPECT_EQ(settings.identifier, "com.tovik.zarvel");

    // The page scheme serves index.html from the asset table with its policy.
    std::promise<shell::SchemeResponse> page;
    // The responder fulfils the promise. get() below blocks until it is called, whether that
    // happens synchronously or later.
    settings.pages(shell::SchemeRequest{"GET", "zarvel://localhost/", {}, {}, "main"},
                   shell::SchemeResponder([&](shell::SchemeResponse r) { page.set_value(std::move(r)); }));
    auto response = page.get_future().get();
    EXPECT_EQ(response.status, 200);
    bool has_policy = false;
    // All headers are scanned; only the presence of Content-Security-Policy is checked, not its
    // value.
    for (const auto& h : response.headers) has_policy |= h.name == "Content-Security-Policy";
    EXPECT_TRUE(has_policy);
}

}  // namespace
}  // namespace zarvel::lib
