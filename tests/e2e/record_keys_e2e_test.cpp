// The record replies as the page meets them through the real bridge of zarvel-desktop, under Xvfb
// with a private HOME and a signed-in account: the page calls each command and reads Object.keys of
// the record, which must list the keys in the order their owners write them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json.hpp"
#include "desktop/src/api/session_store.hpp"

#include "tests/e2e/probe_driver.hpp"
#include "tests/support/record_keys.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {
namespace {

TEST(RecordKeysThroughTheBridge, RecordRepliesReachThePageWithTheirKeysInOrder) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    ProbeDriver probe;
    ASSERT_TRUE(probe.made());
    // The session's token is sealed with the file key of the private HOME, not a keyring.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const auto* account = kRecordKeysAccount;
    ASSERT_TRUE(api::save_session({account[0], account[1], account[2], account[3]}));
    probe.start(ZARVEL_DESKTOP_TESTING, {{"DBUS_SESSION_BUS_ADDRESS", ""}});
    ASSERT_TRUE(probe.ready()) << probe.log();

    std::size_t asked = 0;
    for (const auto& c : record_keys_cases()) {
        SCOPED_TRACE(std::string(c.command) + " " + c.record);
        // The record by its pointer, and its keys as the page lists them.
        std::string script = "const reply = await window.__ZARVEL__.invoke(" + json::Json(c.command).dump() + ", " +
                             c.args + ");\nconst pointer = " + json::Json(c.record).dump() + ";\n";
        script += R"JS(let record = reply;
for (const part of pointer.split('/').slice(1)) record = record == null ? record : record[part];
if (record === null || typeof record !== 'object') return {notARecord: JSON.stringify(reply)};
return Object.keys(record);)JS";
        const json::Json outcome = probe.run("main", script);
        if (outcome.contains("error") && outcome["error"].is_string() &&
            outcome["error"].get<std::string>() == std::string(c.command) + " is not available in this build")
            continue;
        ++asked;
        ASSERT_TRUE(outcome.contains("ok")) << outcome.dump() << "\n" << probe.log();
        EXPECT_EQ(outcome["ok"], json::Json(c.keys)) << outcome.dump();
    }
    EXPECT_GT(asked, 0u);
}

}  // namespace
}  // namespace zarvel::test
