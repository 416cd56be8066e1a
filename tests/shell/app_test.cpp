// The application shell's common code on the headless backend: loop, windows, hooks, events, state.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "shell/app.hpp"

namespace zarvel::shell {
namespace {

using Json = json::Json;

WindowDefinition window(const std::string& label, bool visible = true) {
    WindowDefinition def;
    def.label = label;
    def.url = label + ".html";
    def.visible = visible;
    return def;
}

// Plug-in init runs during build, and a plug-in with no init is allowed. Configured windows appear
// only when run starts, and setup runs after them, so it sees "main". ready follows setup. Each
// exit call is announced as its own exit_requested event in call order, but the first code is the
// one run returns and reports in the final exit event.
TEST(ShellApp, StartsWindowsThenSetupThenReadyAndEndsWithTheExitCode) {
    std::vector<std::string> order;
    AppBuilder builder;
    builder
        .plugin({"first", Json::object(),
                 [&](App&) -> Status {
                     order.push_back("plugin first");
                     return {};
                 }})
        .plugin({"second", Json{{"k", 1}}, {}})
        .setup([&](App& app) -> Status {
            order.push_back("setup sees main: " + std::to_string(app.has_window("main")));
            return app.create_window(window("zarvel-tray-panel", false));
        });
    AppSettings settings;
    settings.identifier = "test.app";
    settings.windows = {window("main")};
    auto app = builder.build(std::move(settings), BackendKind::headless);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ((*app)->plugin_names(), (std::vector<std::string>{"first", "second"}));
    // A plug-in's config is looked up by its name and returned as given.
    EXPECT_EQ((*(*app)->plugin_config("second"))["k"], 1);
    EXPECT_FALSE((*app)->has_window("main"));  // nothing before the loop runs

    int code = (*app)->run([&](App& a, const RunEvent& e) {
        switch (e.kind) {
            case RunEventKind::ready:
                order.push_back("ready");
                EXPECT_EQ(a.window_info("main")->url, "zarvel://localhost/main.html");
                EXPECT_FALSE(a.window_info("zarvel-tray-panel")->visible);
                // Both calls produce exit_requested events, but only the first code, 7, is kept.
                a.exit(7);
                a.exit(8);  // announced too, but the first code stands
                break;
            case RunEventKind::exit_requested:
                order.push_back("exit requested " + std::to_string(e.exit_code));
                break;
            case RunEventKind::exit:
                order.push_back("exit " + std::to_string(e.exit_code));
                break;
        }
    });
    EXPECT_EQ(code, 7);
    EXPECT_EQ(order, (std::vector<std::string>{"plugin first", "setup sees main: 1", "ready",
                                               "exit requested 7", "exit requested 8", "exit 7"}));
}

// A failing plug-in init makes build fail with the plug-in's name and message. A failing setup
// lets build succeed but ends run with code 101 before ready is ever sent.
TEST(ShellApp, FailingPluginFailsTheBuildAndFailingSetupEndsTheProgram) {
    {
        AppBuilder builder;
        builder.plugin({"broken", Json::object(), [](App&) -> Status { return fail("no"); }});
        auto app = builder.build(AppSettings{}, BackendKind::headless);
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error(), "the broken plug-in failed: no");
    }
    AppBuilder builder;
    builder.setup([](App&) -> Status { return fail("no tray"); });
    auto app = builder.build(AppSettings{}, BackendKind::headless);
    ASSERT_TRUE(app);
    bool ready = false;
    EXPECT_EQ((*app)->run([&](App&, const RunEvent& e) { ready |= e.kind == RunEventKind::ready; }), 101);
    EXPECT_FALSE(ready);
}

// A close request reaches the hook first. Calling prevent_close keeps "main", which is hidden
// instead and gets no destroyed event. An unprevented close destroys the window and then reports
// destroyed. A second window with an existing label is refused.
TEST(ShellApp, CloseRequestsGoThroughTheWindowHook) {
    AppBuilder builder;
    std::vector<std::string> events;
    builder.on_window_event([&](App& app, const std::string& label, WindowEvent& e) {
        if (e.kind == WindowEventKind::close_requested) {
            events.push_back("close " + label);
            if (label == "main") {
                e.prevent_close();
                (void)app.hide_window(label);
            }
        } else if (e.kind == WindowEventKind::destroyed) {
            events.push_back("destroyed " + label);
        }
    });
    auto app = builder.build(AppSettings{}, BackendKind::headless);
    ASSERT_TRUE(app);
    App& a = **app;
    ASSERT_TRUE(a.create_window(window("main")));
    ASSERT_TRUE(a.create_window(window("microsoft-oauth")));
    EXPECT_FALSE(a.create_window(window("main")));  // labels are unique

    ASSERT_TRUE(a.close_window("main"));
    ASSERT_TRUE(a.has_window("main"));
    EXPECT_FALSE(a.window_info("main")->visible);

    ASSERT_TRUE(a.close_window("microsoft-oauth"));
    EXPECT_FALSE(a.has_window("microsoft-oauth"));
    EXPECT_EQ(events,
              (std::vector<std::string>{"close main", "close microsoft-oauth", "destroyed microsoft-oauth"}));

    // Labels compare as exact text, so "Main" does not find "main", and the error quotes the
    // label.
    auto missing = a.show_window("Main");  // labels are exact text
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "There is no window labelled \"Main\"");
}

// All 200 posts run on the main thread in the order they were posted, and every one runs before
// run returns, even though exit is called from the worker right after the last post.
TEST(ShellApp, WorkPostedFromOtherThreadsRunsOnTheMainThreadInOrder) {
    auto built = AppBuilder().build(AppSettings{}, BackendKind::headless);
    ASSERT_TRUE(built);
    App& app = **built;
    std::vector<int> seen;
    std::vector<bool> on_main;
    int code = app.run([&](App& a, const RunEvent& e) {
        if (e.kind != RunEventKind::ready) return;
        std::thread([&a, &seen, &on_main] {
            for (int i = 0; i < 200; ++i)
                a.post([&a, &seen, &on_main, i] {
                    seen.push_back(i);
                    on_main.push_back(a.on_main_thread());
                });
            a.exit(0);
        }).detach();
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(std::count(on_main.begin(), on_main.end(), false), 0);
}

// emit has no target and is recorded as "*". emit_to takes the target label first and the event
// name second. Payloads are dumped as compact JSON in emit order.
TEST(ShellApp, EventsReachTheObserverWithTheirTarget) {
    auto built = AppBuilder().build(AppSettings{}, BackendKind::headless);
    ASSERT_TRUE(built);
    App& app = **built;
    std::vector<std::string> seen;
    app.set_event_observer(
        [&](const std::string& event, const std::optional<std::string>& target, const Json& payload) {
            seen.push_back(event + "@" + target.value_or("*") + "=" + payload.dump());
        });
    app.run([](App& a, const RunEvent& e) {
        if (e.kind != RunEventKind::ready) return;
        std::thread([&a] {
            a.emit("zarvel-game-detected", Json{{"name", "x"}});
            a.emit_to("zarvel-clip-notice", "zarvel-notice", Json{{"id", 1}});
            a.exit(0);
        }).detach();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{R"(zarvel-game-detected@*={"name":"x"})",
                                              R"(zarvel-notice@zarvel-clip-notice={"id":1})"}));
}

// state<T> is null until a value of type T is managed; a second manage of the same type is refused
// and the first value stays.
TEST(ShellApp, ManagedStateIsOnePerTypeAndSetOnce) {
    struct Tray {
        int n = 0;
    };
    auto built = AppBuilder().build(AppSettings{}, BackendKind::headless);
    ASSERT_TRUE(built);
    App& app = **built;
    EXPECT_EQ(app.state<Tray>(), nullptr);
    EXPECT_TRUE(app.manage(std::make_shared<Tray>(Tray{1})));
    EXPECT_FALSE(app.manage(std::make_shared<Tray>(Tray{2})));
    EXPECT_EQ(app.state<Tray>()->n, 1);
}

// The handler answers later from its own thread, which works because the responder is copied into
// that thread; uri_path gives the path without its query, still percent-encoded. The "zarvel"
// scheme is served by settings.pages and is not listed among the scheme names. A default response
// is status 200, and an unknown scheme gets 404.
TEST(ShellApp, SchemesAnswerThroughTheirHandler) {
    AppBuilder builder;
    builder.register_asynchronous_uri_scheme("zarclip", [](SchemeRequest req, SchemeResponder responder) {
        std::thread([req, responder] {
            SchemeResponse r;
            r.status = 206;
            r.headers.push_back({"X-Path", uri_path(req.uri)});
            responder.respond(r);
        }).detach();
    });
    AppSettings settings;
    settings.pages = [](SchemeRequest, SchemeResponder responder) { responder.respond(SchemeResponse{}); };
    auto built = builder.build(std::move(settings), BackendKind::headless);
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->scheme_names(), std::vector<std::string>{"zarclip"});

    std::promise<SchemeResponse> clip, page, unknown;
    (*built)->handle_scheme_request("zarclip",
                                    SchemeRequest{"GET", "zarclip://localhost/a%20b.mp4?x=1", {}, {}, "main"},
                                    SchemeResponder([&](SchemeResponse r) { clip.set_value(std::move(r)); }));
    (*built)->handle_scheme_request("zarvel", SchemeRequest{"GET", "zarvel://localhost/", {}, {}, "main"},
                                    SchemeResponder([&](SchemeResponse r) { page.set_value(std::move(r)); }));
    (*built)->handle_scheme_request("other", SchemeRequest{}, SchemeResponder([&](SchemeResponse r) {
                                        unknown.set_value(std::move(r));
                                    }));
    // get blocks until the detached thread has answered.
    auto c = clip.get_future().get();
    EXPECT_EQ(c.status, 206);
    EXPECT_EQ(c.headers.at(0).value, "/a%20b.mp4");
    EXPECT_EQ(page.get_future().get().status, 200);
    EXPECT_EQ(unknown.get_future().get().status, 404);

    // A responder dropped unanswered answers 500.
    std::optional<int> status;
    {
        // Destroying a responder that never answered sends status 500 through its callback.
        SchemeResponder dropped([&](SchemeResponse r) { status = r.status; });
    }
    EXPECT_EQ(status, 500);
}

}  // namespace
}  // namespace zarvel::shell
