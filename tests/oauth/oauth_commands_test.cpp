// The sign-in and calendar rows as the front end reaches them: through the command layer's dispatcher.
#include <gtest/gtest.h>

#include "desktop/src/commands/registry.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::commands {
void bind_oauth_commands(Binder& b);

namespace {

using Json = json::Json;

// The reply of one call: the value, or the error sentence prefixed with "error: ".
std::string call(const Registry& registry, const std::string& window, const std::string& command, Json args) {
    return test::call_text(registry, window, command, std::move(args));
}

TEST(OauthCommands, RowsAreBoundAndLookAtNoWindow) {
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::PrivateHome home;
    const Registry registry(&bind_oauth_commands, false);
    for (const char* name : {"zarvel_start_oauth", "zarvel_cancel_oauth", "zarvel_start_microsoft_login", "zarvel_open_ics"}) {
        EXPECT_TRUE(registry.bound(match_command(name))) << name;
        for (const auto& p : registry.problems()) EXPECT_EQ(p.find(name), std::string::npos) << p;
    }
    EXPECT_EQ(call(registry, "zarvel-tray-panel", "zarvel_cancel_oauth", Json::object()), "null");
    EXPECT_EQ(call(registry, "zarvel-tray-panel", "zarvel_start_oauth", {{"url", "http://github.com/"}}),
              "error: Sign-in URL must use https");
    EXPECT_EQ(call(registry, "zarvel-tray-panel", "zarvel_start_microsoft_login",
                   {{"url", "https://evil.example/"}}),
              "error: Refusing to open an unexpected sign-in host: evil.example");
}

TEST(OauthCommands, CalendarFileIsWrittenBeforeItIsOpened) {
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::PrivateHome home;
    const Registry registry(&bind_oauth_commands, false);
    const std::string reply = call(registry, "zarvel-tray-panel", "zarvel_open_ics",
                                   {{"content", "BEGIN:VCALENDAR\r\n"}, {"name", "a/b"}});
    // With no calendar program in the private home the opener may refuse; the file is there either way.
    EXPECT_TRUE(reply == "null" || reply.starts_with("error: Could not open your calendar app: ")) << reply;
    EXPECT_EQ(test::read_file(home.runtime_dir() / "zarvel-calendar" / "zarvel-ab.ics"),
              "BEGIN:VCALENDAR\r\n");
}

}  // namespace
}  // namespace zarvel::commands
