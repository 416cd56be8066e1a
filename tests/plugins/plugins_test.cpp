/*
 * Tests the opener and process plugins of a headless App built with notification, opener and
 * process plugins. The opener tests run its link and reveal operations against a fake xdg-open
 * placed first on PATH, and in one test against a fake file manager on a private D-Bus session
 * bus. The process tests drive restart through an injected launcher, call start_detached directly,
 * and check wait_for_restarting_process against a forked child. In each test the fakes and
 * environment overrides are created before the app. headless_app builds the app, call blocks until
 * an operation answers, and error_of reduces a reply to its error text.
 */
#include "shell/plugins.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "shell/single_instance.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::shell {
namespace {

namespace fs = std::filesystem;
using Json = ::zarvel::json::Json;
using test::ScopedEnv;
using test::TempDir;

// The launcher defaults to start_detached; the restart test passes a recorder instead so nothing
// is really started. A failed build records a non-fatal failure with the builder's error and
// returns nullptr, so callers must ASSERT_TRUE on the result.
std::unique_ptr<App> headless_app(
    std::function<Status(const plugins::RestartLaunch&)> start = plugins::start_detached) {
    AppBuilder builder;
    builder.plugin(plugins::notification())
        .plugin(plugins::opener())
        .plugin(plugins::process(std::move(start)));
    AppSettings settings;
    settings.identifier = "com.example.plugins-test";
    settings.version = "1.0.0";
    auto app = builder.build(std::move(settings), BackendKind::headless);
    EXPECT_TRUE(app) << (app ? "" : app.error());
    return app ? std::move(*app) : nullptr;
}

// Calls an operation from `main` and waits for its answer (which may come from another thread).
InvokeReply call(App& app, const std::string& key, Json args) {
    // The promise lives in a shared_ptr owned by the callback, so a reply that arrives after the
    // 30 s wait has given up still sets a live promise instead of a destroyed one.
    auto promise = std::make_shared<std::promise<InvokeReply>>();
    auto answer = promise->get_future();
    app.invoke("main", key, std::move(args), [promise](InvokeReply r) { promise->set_value(std::move(r)); });
    // A call that never answers becomes an error reply, so in the refusal loops a hang counts the
    // same as a refusal.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return InvokeError{"no answer"};
    return answer.get();
}

// An empty string means the reply held Json, that is, success.
std::string error_of(const InvokeReply& r) {
    const auto* e = std::get_if<InvokeError>(&r);
    return e ? e->message : "";
}

// A stand-in for xdg-open, first on PATH: writes its arguments, one a line, into a file.
class FakeOpener {
public:
    // The initialisers run in declaration order (dir_, bin_, out_, path_, out_env_), so bin_ and
    // out_ already exist when PATH and the output variable are built. PATH falls back to
    // "/usr/bin:/bin" when it is unset.
    FakeOpener()
        : bin_(dir_.path() / "bin"),
          out_(dir_.path() / "opened"),
          path_("PATH", bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
          out_env_("ZARVEL_TEST_OPENED", out_.string()) {
        fs::create_directories(bin_);
        // The script writes to a .tmp file and then renames it, so out_ only ever appears complete
        // and wait_for_arguments never reads half a line.
        test::write_file(bin_ / "xdg-open",
                         "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZARVEL_TEST_OPENED.tmp\" && "
                         "mv \"$ZARVEL_TEST_OPENED.tmp\" \"$ZARVEL_TEST_OPENED\"\n");
        ::chmod((bin_ / "xdg-open").c_str(), 0755);
    }
    const fs::path& dir() const { return dir_.path(); }
    // What the fake was started with (bounded wait: it runs on its own).
    std::string wait_for_arguments() {
        // Polls 400 times at 50 ms, so it waits at most 20 s. It removes the file after reading,
        // so the next call waits for a new run.
        for (int i = 0; i < 400 && !fs::exists(out_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string text = test::read_file(out_);
        fs::remove(out_);
        return text;
    }
    // Checks without waiting. It is used right after refused calls to assert that no run left
    // output.
    bool started() const { return fs::exists(out_); }

private:
    TempDir dir_;
    fs::path bin_, out_;
    ScopedEnv path_, out_env_;
};

TEST(OpenerPlugin, OpensOnlyWebAndMailLinksThroughXdgOpen) {
    FakeOpener fake;
    auto app = headless_app();
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->has_operation("opener|open_url"));
    EXPECT_TRUE(app->has_operation("opener|reveal_item_in_dir"));
    EXPECT_FALSE(app->has_operation("opener|open_path"));

    // Each entry is refused. The list covers file links in any case or with a host, other schemes,
    // relative references, malformed or space-holding hosts, the empty string, and non-string
    // values.
    const Json refused[] = {"file:///etc/passwd",
                            "FILE:///etc/passwd",
                            "file://server/share/x",
                            "ftp://example.com/x",
                            "tel:+123456",
                            "javascript:alert(1)",
                            "/relative/page",
                            "relative.html",
                            "http://[::1",
                            "http:",
                            "https://exa mple.com/",
                            "",
                            42,
                            nullptr};
    for (const auto& url : refused) {
        auto reply = call(*app, "opener|open_url", Json{{"url", url}});
        EXPECT_FALSE(error_of(reply).empty()) << url.dump();
    }
    // A request with no "url" key at all must also be an error.
    EXPECT_FALSE(error_of(call(*app, "opener|open_url", Json::object())).empty());
    EXPECT_FALSE(fake.started()) << "a refused link reached xdg-open";

    // The link goes to xdg-open as one argument, in its normalised form; no shell sees it.
    const std::pair<std::string, std::string> opened[] = {
        {"mailto:someone@example.com?subject=Hi there", "mailto:someone@example.com?subject=Hi%20there"},
        {"HTTPS://Example.COM/a b;$(touch pwned)`id`", "https://example.com/a%20b;$(touch%20pwned)%60id%60"},
        {"http://127.0.0.1:8080/x?y=1#z", "http://127.0.0.1:8080/x?y=1#z"},
    };
    // Each accepted link must reach xdg-open as exactly one line. Scheme and host are lowercased;
    // spaces and backticks are percent-encoded. "$(" and ";" pass through unchanged because
    // nothing runs them through a shell.
    for (const auto& [url, argument] : opened) {
        auto reply = call(*app, "opener|open_url", Json{{"url", url}});
        ASSERT_TRUE(std::holds_alternative<Json>(reply)) << url << ": " << error_of(reply);
        EXPECT_EQ(fake.wait_for_arguments(), argument + "\n") << url;
    }
    // A shell expanding "$(touch pwned)" would have created this file in the working directory.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(OpenerPlugin, RevealsAnItemByOpeningItsFolderWithoutAFileManager) {
    FakeOpener fake;
    // No session bus: the file manager cannot be asked.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (fake.dir() / "no-bus").string());
    auto app = headless_app();
    ASSERT_TRUE(app);
    const fs::path item = fake.dir() / "clips" / "a clip.mp4";
    fs::create_directories(item.parent_path());
    test::write_file(item, "x");

    // A relative path, a missing file, a number and an empty string are each refused before
    // xdg-open runs.
    for (const Json& path :
         {Json("clips/a clip.mp4"), Json((fake.dir() / "missing").string()), Json(7), Json("")})
        EXPECT_FALSE(error_of(call(*app, "opener|reveal_item_in_dir", Json{{"path", path}})).empty()) << path;
    EXPECT_FALSE(fake.started());

    // The path holds a "." component. The expected argument is the plain parent folder, so the
    // item's path is normalised before its folder is taken.
    auto reply = call(*app, "opener|reveal_item_in_dir",
                      Json{{"path", (item.parent_path() / "." / item.filename()).string()}});
    ASSERT_TRUE(std::holds_alternative<Json>(reply)) << error_of(reply);
    EXPECT_EQ(fake.wait_for_arguments(), item.parent_path().string() + "\n");
}

// A file manager on a private session bus: answers ShowItems and records the URIs it was given.
class FakeFileManager {
public:
    // Starts a private dbus-daemon that forks and writes its pid to bus.pid. If the command fails,
    // ok_ stays false and no serving thread is started.
    explicit FakeFileManager(const fs::path& dir) : address_("unix:path=" + (dir / "bus").string()) {
        const fs::path pid = dir / "bus.pid";
        const std::string command = "dbus-daemon --session --fork --address=" + address_ +
                                    " --print-pid=1 >" + pid.string() + " 2>/dev/null </dev/null";
        if (std::system(command.c_str()) != 0) return;
        std::ifstream(pid) >> daemon_;
        std::promise<bool> ready;
        auto registered = ready.get_future();
        // The thread captures ready by reference. That is sound only because the constructor
        // blocks on registered.get() until serve has set it.
        thread_ = std::thread([this, &ready] { serve(ready); });
        ok_ = registered.get();
    }
    ~FakeFileManager() {
        // Quits from inside the loop, so that a quit before the loop runs is not lost.
        if (GMainLoop* loop = loop_.load())
            g_main_context_invoke(
                g_main_loop_get_context(loop),
                [](gpointer l) {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
        // The thread is joined before the daemon is sent SIGTERM, so serve can still close its
        // connection to a live bus.
        if (thread_.joinable()) thread_.join();
        if (daemon_ > 0) ::kill(daemon_, SIGTERM);
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    // A fresh context is pushed as thread default before registering, so GDBus dispatches
    // ShowItems calls to the loop this thread runs.
    void serve(std::promise<bool>& ready) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // The two flags make this a bus client on the private address: it authenticates, then
        // becomes a named participant able to own names.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        // The handler ignores the method name because ShowItems is the only method in the XML.
        // "&s" borrows each string, and push_back copies it into a std::string before the iterator
        // is freed. It replies with no values.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* me = static_cast<FakeFileManager*>(self);
                GVariantIter* iter = nullptr;
                const gchar* startup = nullptr;
                g_variant_get(parameters, "(as&s)", &iter, &startup);
                const gchar* uri = nullptr;
                while (g_variant_iter_next(iter, "&s", &uri)) {
                    std::lock_guard lock(me->mutex_);
                    me->shown_.push_back(uri);
                }
                g_variant_iter_free(iter);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // register_object returns 0 on failure. interfaces[0] is the FileManager1 interface from
        // the XML above.
        bool registered = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                                   node->interfaces[0], &vtable, this,
                                                                   nullptr, nullptr) != 0;
        if (registered) {
            // Only whether RequestName answered at all is checked; the result code in the reply is
            // not examined.
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            registered = owned != nullptr;
            if (owned) g_variant_unref(owned);
        }
        g_clear_error(&error);
        // loop_ is stored before ready is set, so once the constructor returns, the destructor is
        // sure to see the loop it must quit.
        if (registered) loop_ = g_main_loop_new(context, FALSE);
        ready.set_value(registered);
        if (GMainLoop* loop = loop_.load()) {
            // Runs until the destructor's invoked quit; the loop is then freed here on its own
            // thread.
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
        }
        // Teardown goes in reverse order of setup: connection, node info, then the thread-default
        // context.
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_;
    pid_t daemon_ = -1;
    bool ok_ = false;
    // Atomic because it is written on the serving thread and read by the destructor on the test
    // thread.
    std::atomic<GMainLoop*> loop_{nullptr};
    std::thread thread_;
    // Guards shown_, which is appended on the serving thread and copied out by shown().
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

TEST(OpenerPlugin, RevealsAnItemThroughTheFileManager) {
    FakeOpener fake;
    FakeFileManager manager(fake.dir());
    ASSERT_TRUE(manager.ok()) << "no private session bus";
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", manager.address());
    auto app = headless_app();
    ASSERT_TRUE(app);
    const fs::path item = fake.dir() / "a clip #1.mp4";
    test::write_file(item, "x");

    auto reply = call(*app, "opener|reveal_item_in_dir", Json{{"path", item.string()}});
    ASSERT_TRUE(std::holds_alternative<Json>(reply)) << error_of(reply);
    EXPECT_EQ(manager.shown(),
              std::vector<std::string>{"file://" + fake.dir().string() + "/a%20clip%20%231.mp4"});
    // When the file manager answers, xdg-open must not run as well.
    EXPECT_FALSE(fake.started()) << "xdg-open ran although the file manager answered";
}

TEST(ProcessPlugin, RestartStartsThisProgramAgainAndEndsThisOne) {
    std::optional<plugins::RestartLaunch> started;
    int starts = 0;
    // The recorder copies the launch and counts calls; returning an empty Status reports success
    // without starting anything.
    auto app = headless_app([&](const plugins::RestartLaunch& launch) -> Status {
        started = launch;
        ++starts;
        return {};
    });
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->has_operation("process|exit"));

    std::vector<InvokeReply> replies;
    // Both restarts are queued to run inside the app's loop, back to back, so the second arrives
    // while the app is already ending.
    app->post([&] {
        for (int i = 0; i < 2; ++i)
            app->invoke("main", "process|restart", Json::object(),
                        [&](InvokeReply r) { replies.push_back(r); });
    });
    std::vector<RunEventKind> events;
    // run returns once the restart has ended the app. The handler collects every event kind so
    // exit_requested can be looked for afterwards.
    const int code = app->run([&](App&, const RunEvent& e) { events.push_back(e.kind); });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Json>(replies[0]));
    EXPECT_EQ(starts, 1) << "a second restart while ending started the program twice";
    EXPECT_NE(std::find(events.begin(), events.end(), RunEventKind::exit_requested), events.end());

    ASSERT_TRUE(started);
    // The relaunch must name this very executable, compared after resolving links, and carry the
    // current process's own arguments.
    EXPECT_EQ(fs::canonical(started->program), fs::canonical("/proc/self/exe"));
    const auto me = single_instance::current_process();
    EXPECT_EQ(started->args, me.args);
    const std::string marker = std::string(plugins::kRestartAfterVariable) + "=";
    int markers = 0;
    // Exactly one environment entry must carry the restart marker, and its value is this process's
    // pid, so the new start can wait for it.
    for (const auto& e : started->environment)
        if (e.starts_with(marker)) {
            ++markers;
            EXPECT_EQ(e, marker + std::to_string(::getpid()));
        }
    EXPECT_EQ(markers, 1);
    EXPECT_NE(std::find(started->environment.begin(), started->environment.end(),
                        "PATH=" + std::string(std::getenv("PATH"))),
              started->environment.end());
}

TEST(ProcessPlugin, TheNewStartGetsItsArgumentsEnvironmentAndNoBlockedSignals) {
    TempDir dir;
    const fs::path out = dir.path() / "started";
    const fs::path status = dir.path() / "status";
    // The risky text "one arg; $(two)" is passed as $1 to sh -c. The script echoes it and $MARK
    // into OUT through the same tmp-then-rename step.
    const plugins::RestartLaunch script{
        "/bin/sh",
        {"sh", "-c", "{ echo \"$1\"; echo \"$MARK\"; } >\"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"", "sh",
         "one arg; $(two)"},
        {"MARK=restarted", "OUT=" + out.string(), "PATH=/usr/bin:/bin"}};
    // A program that resets nothing itself: what it was started with shows in its status.
    const plugins::RestartLaunch copy{"/bin/cp", {"cp", "/proc/self/status", status.string()}, {}};
    // Started from a thread that blocks every signal, as the pool's threads do.
    Status started_script, started_copy;
    // Every signal is blocked on this thread before both starts. A zero SigBlk in the copied
    // status then shows the child did not inherit the mask.
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        started_script = plugins::start_detached(script);
        started_copy = plugins::start_detached(copy);
    }).join();
    ASSERT_TRUE(started_script) << started_script.error();
    ASSERT_TRUE(started_copy) << started_copy.error();
    // Both run on their own; wait for what they write (bounded, not a measurement).
    for (int i = 0;
         i < 400 && !(fs::exists(out) && test::read_file(status).find("SigIgn:") != std::string::npos); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The argument arrives verbatim, and the new environment replaces the old one.
    EXPECT_EQ(test::read_file(out), "one arg; $(two)\nrestarted\n");
    EXPECT_NE(test::read_file(status).find("SigBlk:\t0000000000000000\n"), std::string::npos)
        << test::read_file(status);
}

TEST(ProcessPlugin, ARestartedProgramWaitsUntilTheOldOneHasEnded) {
    // The "old" process: a child that ends on its own a moment later.
    const pid_t old = ::fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        ::usleep(300 * 1000);
        ::_exit(0);
    }
    ScopedEnv marker(plugins::kRestartAfterVariable, std::to_string(old));
    plugins::wait_for_restarting_process();
    int status = 0;
    // WNOHANG returning the child's pid proves it had already exited when the wait returned.
    EXPECT_EQ(::waitpid(old, &status, WNOHANG), old) << "the wait returned while the old process still ran";
    // The marker variable is removed once it has been honoured.
    EXPECT_EQ(std::getenv(plugins::kRestartAfterVariable), nullptr);

    // A process that has already gone, or a marker that names nothing, does not hold the start.
    ::setenv(plugins::kRestartAfterVariable, std::to_string(old).c_str(), 1);
    plugins::wait_for_restarting_process();
    ::setenv(plugins::kRestartAfterVariable, "not a pid", 1);
    plugins::wait_for_restarting_process();
    EXPECT_EQ(std::getenv(plugins::kRestartAfterVariable), nullptr);
}

}  // namespace
}  // namespace zarvel::shell
