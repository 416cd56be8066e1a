// The command rows as the front end reaches them: through the command layer's dispatcher.
#include <gtest/gtest.h>

#include "desktop/src/commands/registry.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::commands {
// The registry below is built from this binder alone, so the rows it checks are only the ones this
// function binds.
void bind_realtime_commands(Binder& b);

namespace {

using Json = json::Json;

// The reply of one call: the value, or the error sentence prefixed with "error: ".
std::string call(const Registry& registry, const std::string& window, const std::string& command, Json args) {
    return test::call_text(registry, window, command, std::move(args));
}

TEST(RealtimeCommands, RowsAreBoundAndGuarded) {
    // Both scoped helpers last for the whole test: the session bus address is unset and the home
    // folder is a private one.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::PrivateHome home;
    const Registry registry(&bind_realtime_commands, false);
    for (const char* name :
         {"zarvel_realtime_connect", "zarvel_realtime_send", "zarvel_realtime_close"}) {
        // Each row must be bound and must not be named in any problem the registry reports.
        EXPECT_TRUE(registry.bound(match_command(name))) << name;
        for (const auto& p : registry.problems()) EXPECT_EQ(p.find(name), std::string::npos) << p;
    }
    // The tray panel is not the main window, so both send and close from it get this same guard
    // sentence.
    const std::string guard = "error: Zarvel account commands are only available in the main window";
    const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
    EXPECT_EQ(call(registry, "zarvel-tray-panel", "zarvel_realtime_send",
                   {{"connectionId", id}, {"message", "{}"}}),
              guard);
    EXPECT_EQ(call(registry, "zarvel-tray-panel", "zarvel_realtime_close", {{"connectionId", id}}), guard);
    // From main, with nothing active under this well-formed id, send answers false and close
    // answers null rather than failing.
    EXPECT_EQ(call(registry, "main", "zarvel_realtime_send", {{"connectionId", id}, {"message", "{}"}}),
              "false");
    EXPECT_EQ(call(registry, "main", "zarvel_realtime_close", {{"connectionId", id}}), "null");
    // A well-formed id still fails while no one is signed in.
    EXPECT_EQ(call(registry, "main", "zarvel_realtime_connect", {{"connectionId", id}}),
              "error: Sign in to Zarvel before connecting realtime");
    // An id that is not UUID text gets its own error.
    EXPECT_EQ(call(registry, "main", "zarvel_realtime_connect", {{"connectionId", "x"}}),
              "error: Invalid Zarvel realtime connection ID");
    // Send without a message argument fails; only the error prefix is checked, not the wording.
    EXPECT_TRUE(
        call(registry, "main", "zarvel_realtime_send", {{"connectionId", id}}).starts_with("error: "));
}

}  // namespace
}  // namespace zarvel::commands
