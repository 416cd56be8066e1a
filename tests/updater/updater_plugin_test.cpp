#include "desktop/src/lib/updater/updater_plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/updater/release_fixture.hpp"

namespace zarvel::updater {
namespace {

// The plug-in's operations on a headless application, against the loopback release server.
class UpdaterPluginTest : public UpdaterTest {
protected:
    std::unique_ptr<shell::App> app(Json settings) {
        shell::AppBuilder builder;
        builder.plugin(updater_plugin(std::move(settings), env_));
        shell::AppSettings s;
        s.identifier = "com.example.updater-plugin-test";
        s.version = "1.5.69";
        auto built = builder.build(std::move(s), shell::BackendKind::headless);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return built ? std::move(*built) : nullptr;
    }
    Json settings() const { return Json{{"endpoints", settings_.endpoints}, {"pubkey", settings_.pubkey}}; }

    // Runs the calls one after the other from `main` on the application's loop. Unless the last
    // operation ends the program itself, the loop ends with 77 after its answer. The answers, and the
    // loop's exit code (99 when nothing ended the loop within a minute).
    std::pair<std::vector<shell::InvokeReply>, int> run_calls(shell::App& a, std::vector<std::string> keys,
                                                              bool last_ends_program = false) {
        std::vector<shell::InvokeReply> replies;
        auto next = std::make_shared<std::function<void(std::size_t)>>();
        *next = [&, next](std::size_t i) {
            if (i == keys.size()) {
                if (!last_ends_program) a.exit(77);
                return;
            }
            a.invoke("main", keys[i], Json::object(), [&, next, i](shell::InvokeReply r) {
                a.post([&, next, i, r = std::move(r)] {
                    replies.push_back(r);
                    (*next)(i + 1);
                });
            });
        };
        a.post([next] { (*next)(0); });
        std::promise<void> ended;
        std::thread watchdog([&a, done = ended.get_future()] {
            if (done.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) a.exit(99);
        });
        const int code = a.run({});
        ended.set_value();
        watchdog.join();
        *next = nullptr;
        return {std::move(replies), code};
    }

    static std::string error_of(const shell::InvokeReply& r) {
        const auto* e = std::get_if<shell::InvokeError>(&r);
        return e ? e->message : "";
    }
};

TEST_F(UpdaterPluginTest, ChecksDownloadsAndStartsTheVerifiedInstallerThenExits) {
    const fs::path out = dir_ / "installer-args";
    ::setenv("ZARVEL_FAKE_INSTALLER_OUT", out.c_str(), 1);
    server_->set("/pkg/plugin-installer", {200, {}, *package_});
    serve_release("/latest.json",
                  release("1.6.0", server_->url("/pkg/plugin-installer"), sign(*package_, "good")));

    auto a = app(settings());
    ASSERT_TRUE(a);
    for (const char* op : {"check", "download", "install", "download_and_install"})
        EXPECT_TRUE(a->has_operation(std::string("updater|") + op)) << op;

    auto [replies, code] = run_calls(*a, {"updater|check", "updater|download", "updater|install"}, true);
    // install ends the program.
    EXPECT_EQ(code, 0);
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<Json>(replies[0])) << error_of(replies[0]);
    EXPECT_EQ(std::get<Json>(replies[0]), (Json{{"version", "1.6.0"},
                                                {"currentVersion", "1.5.69"},
                                                {"date", "2025-01-02T03:04:05Z"},
                                                {"body", "Fixes"}}));
    EXPECT_EQ(std::get<Json>(replies[1]), Json(nullptr)) << error_of(replies[1]);
    EXPECT_EQ(std::get<Json>(replies[2]), Json(nullptr)) << error_of(replies[2]);
    // The installer runs on its own; wait for what it writes (bounded, not a measurement).
    for (int i = 0; i < 400 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slurp(out), "/UPDATE\n");
}

TEST_F(UpdaterPluginTest, NoUpdateBadSignatureAndMissingSettingsAreAnswered) {
    // The same version: no update.
    serve_release("/latest.json", release("1.5.69", server_->url("/pkg/same"), sign(*package_, "good")));
    {
        auto a = app(settings());
        ASSERT_TRUE(a);
        auto [replies, code] = run_calls(*a, {"updater|check", "updater|download_and_install"});
        EXPECT_EQ(code, 77);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(std::get<Json>(replies[0]), Json(nullptr));
        EXPECT_EQ(error_of(replies[1]), "There is no newer version to install");
    }
    // A package signed with another key is refused, removed and never started; the program goes on.
    const fs::path out = dir_ / "installer-args";
    ::setenv("ZARVEL_FAKE_INSTALLER_OUT", out.c_str(), 1);
    server_->set("/pkg/forged", {200, {}, *package_});
    serve_release("/latest.json", release("1.6.0", server_->url("/pkg/forged"), sign(*package_, "other")));
    {
        auto a = app(settings());
        ASSERT_TRUE(a);
        auto [replies, code] =
            run_calls(*a, {"updater|check", "updater|download_and_install", "updater|install"});
        EXPECT_EQ(code, 77);
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_TRUE(std::holds_alternative<Json>(replies[0]));
        EXPECT_FALSE(error_of(replies[1]).empty());
        EXPECT_EQ(error_of(replies[2]), "Download the update first");
        EXPECT_TRUE(downloaded().empty());
        EXPECT_FALSE(fs::exists(out));
    }
    // Settings that cannot be read: the operations exist and say so.
    {
        auto a = app(Json::object());
        ASSERT_TRUE(a);
        auto [replies, code] = run_calls(*a, {"updater|check"});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(error_of(replies[0]), "Updates are not available in this build");
    }
}

}  // namespace
}  // namespace zarvel::updater
