// The page's six commands and the gate in front of them, through the bridge's call records.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "installer/src/installer_commands.hpp"
#include "installer/src/installer_window.hpp"
#include "installer/src/records.hpp"
#include "platform/registry.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own home directory, with the registry folder and TMPDIR pointed inside it,
// so registry writes and temporary files never leave that home. `home` is declared first so it
// exists before the two ScopedEnv members read its path, since members are built in declaration
// order. The constructor creates the tmp folder because TMPDIR names it before anything else
// would.
struct Home {
    test::PrivateHome home;
    test::ScopedEnv registry{"ZARVEL_REGISTRY_DIR", (home.home() / "registry").string()};
    test::ScopedEnv tmp{"TMPDIR", (home.home() / "tmp").string()};
    Home() { fs::create_directories(home.home() / "tmp"); }
    std::string path(const std::string& rel) const { return (home.home() / rel).string(); }
};

// One call and its answer: the value, or the error sentence.
struct Answer {
    // `handled` is false when the dispatcher does not take the command at all. `value` and `error`
    // both stay empty if no reply arrives within the wait.
    bool handled = false;
    std::optional<json::Json> value;
    std::optional<std::string> error;
};

// Sends one command through `dispatch_installer_command` as if it came from `window` and `origin`,
// then blocks until the responder posts a reply, which may come from another thread. The reply
// variant is split into the JSON value or the error's message text.
Answer call(const std::string& command, json::Json args = json::Json::object(), std::string window = "main",
            std::string origin = shell::kOwnPageOrigin) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<shell::InvokeReply> reply;
    shell::InvokeCall c;
    c.window = window;
    c.command = command;
    c.origin = origin;
    c.payload = std::move(args);
    // The responder captures locals by reference, so `call` must not return before the reply is
    // stored or the wait has timed out.
    c.responder = shell::InvokeResponder([&](shell::InvokeReply r) {
        std::lock_guard l(m);
        reply = std::move(r);
        cv.notify_all();
    });
    Answer a;
    a.handled = dispatch_installer_command(c);
    c.responder = {};
    // A command the dispatcher did not take never gets a reply, so waiting for one would only burn
    // the full timeout.
    if (!a.handled) return a;
    std::unique_lock l(m);
    // The predicate covers a reply posted before the wait starts and any spurious wakeup. After
    // 30s with no reply, the Answer carries neither a value nor an error, and the test's
    // assertions fail on that.
    cv.wait_for(l, 30s, [&] { return reply.has_value(); });
    if (!reply) return a;
    if (auto* v = std::get_if<json::Json>(&*reply)) a.value = *v;
    if (auto* e = std::get_if<shell::InvokeError>(&*reply)) a.error = e->message;
    return a;
}

// In a fresh home, nothing is installed, so `detect_existing` answers null. The default folder is
// `data_home()/Zarvel`. A command the dispatcher doesn't know is not handled. A known command from
// any window other than "main" is still handled, but it is answered with an error.
TEST(InstallerCommands, AnswerTheirValues) {
    Home h;
    EXPECT_EQ(call("embedded_version").value, json::Json("1.5.69"));
    EXPECT_EQ(call("detect_existing").value, json::Json(nullptr));
    EXPECT_EQ(call("default_install_dir").value, json::Json((h.home.data_home() / "Zarvel").string()));
    EXPECT_FALSE(call("install_everything").handled);
    auto elsewhere = call("embedded_version", json::Json::object(), "zarvel-tray-panel");
    EXPECT_TRUE(elsewhere.handled);
    EXPECT_TRUE(elsewhere.error);
}

// Each bad call is rejected before anything is written, and the folder is checked to still be
// absent. Arguments are checked for presence, then type, then folder rules, which refuse the home
// folder itself. The success case answers null, and `detect_existing` then reports that folder.
TEST(InstallerCommands, PerformInstallChecksEveryArgumentFirst) {
    Home h;
    const std::string folder = h.path("Zarvel");
    auto missing = call("perform_install", {{"dir", folder}, {"desktopShortcut", true}, {"launchAtStartup", false}});
    EXPECT_EQ(missing.error, "perform_install needs the argument \"isUpdate\"");
    EXPECT_FALSE(fs::exists(folder));
    auto typed = call("perform_install", {{"dir", folder}, {"desktopShortcut", "yes"}, {"launchAtStartup", false},
                                          {"isUpdate", false}});
    EXPECT_EQ(typed.error, "The argument \"desktopShortcut\" of perform_install must be a boolean");
    auto refused = call("perform_install", {{"dir", h.home.home().string()}, {"desktopShortcut", true},
                                            {"launchAtStartup", false}, {"isUpdate", false}});
    EXPECT_EQ(refused.error, "Choose a Zarvel subfolder inside this location.");
    auto done = call("perform_install",
                     {{"dir", folder}, {"desktopShortcut", false}, {"launchAtStartup", false}, {"isUpdate", false}});
    EXPECT_EQ(done.value, json::Json(nullptr)) << done.error.value_or("");
    EXPECT_TRUE(fs::exists(folder + "/Zarvel.exe"));
    auto found = call("detect_existing");
    ASSERT_TRUE(found.value);
    EXPECT_EQ((*found.value)["dir"], folder);
}

// With ZARVEL_TEST_RECORD set, a started program appends its "ran <path>" and "arg <value>" lines
// to that file, which is how the test sees which program ran with which arguments.
TEST(InstallerCommands, LaunchAndUninstallStartWhatIsRegistered) {
    Home h;
    const std::string folder = h.path("Zarvel");
    const std::string record = h.path("record");
    test::ScopedEnv env("ZARVEL_TEST_RECORD", record);
    // Before any install there is no uninstall record at all, so the command refuses even an empty
    // uninstallString.
    EXPECT_EQ(call("uninstall_existing", {{"uninstallString", ""}}).error,
              "Zarvel's install record couldn't be found. Run Repair first.");
    ASSERT_EQ(call("perform_install", {{"dir", folder}, {"desktopShortcut", false}, {"launchAtStartup", false},
                                       {"isUpdate", false}})
                  .value,
              json::Json(nullptr));
    // The dir argument is accepted with surrounding spaces and quotes, which launch_app strips
    // before starting the program.
    EXPECT_EQ(call("launch_app", {{"dir", " \"" + folder + "\" "}}).value, json::Json(nullptr));
    EXPECT_EQ(call("launch_app", {{"dir", h.path("none")}}).error,
              "Couldn't launch Zarvel: No such file or directory (os error 2)");

    const std::string registered = uninstall_command(folder);
    // The page's uninstallString must match the registered one exactly. One trailing space is
    // enough to count as a changed record.
    EXPECT_EQ(call("uninstall_existing", {{"uninstallString", registered + " "}}).error,
              "The install record changed. Reopen Setup and try again.");
    // The registered uninstaller is this test's program copied in: replace it with the recording script.
    fs::copy_file(folder + "/Zarvel.exe", folder + "/uninstall.exe", fs::copy_options::overwrite_existing);
    std::string before = test::read_file(record);
    EXPECT_EQ(call("uninstall_existing", {{"uninstallString", registered}}).value, json::Json(nullptr));
    // The uninstaller is started without waiting for it, so the record is polled up to 200 times
    // at 10ms, about 2s in all, until its content changes.
    for (int i = 0; i < 200 && test::read_file(record) == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(test::read_file(record).find("ran " + folder + "/uninstall.exe\narg --uninstall\narg " + folder + "\n"),
              std::string::npos)
        << test::read_file(record);

    fs::remove(folder + "/uninstall.exe");
    EXPECT_EQ(call("uninstall_existing", {{"uninstallString", registered}}).error,
              "The uninstaller is missing. Reinstall Zarvel in the same folder to repair it.");
    // Found only in the default folder: an empty record.
    platform::registry::delete_tree(platform::registry::Hive::current_user, kOurUninstallKey);
    fs::create_directories(h.home.data_home() / "Zarvel");
    test::write_file(h.home.data_home() / "Zarvel/Zarvel.exe", "x");
    EXPECT_EQ(call("uninstall_existing", {{"uninstallString", ""}}).error, "No valid uninstaller is registered.");
}

TEST(InstallerGate, GrantsTheDefaultSetsAndFourWritesToTheOwnPageOfMain) {
    // The grant table is expected to hold exactly 96 entries.
    EXPECT_EQ(installer_grants().size(), 96u);
    auto gate = [](std::string window, std::string command, std::string origin = shell::kOwnPageOrigin) {
        shell::InvokeCall c;
        c.window = std::move(window);
        c.command = std::move(command);
        c.origin = std::move(origin);
        // An engaged result from `check_installer_call` means the call passed the gate.
        return check_installer_call(c).has_value();
    };
    EXPECT_TRUE(gate("main", "window|start_dragging"));
    EXPECT_TRUE(gate("main", "window|minimize"));
    EXPECT_TRUE(gate("main", "window|close"));
    EXPECT_TRUE(gate("main", "dialog|open"));
    EXPECT_TRUE(gate("main", "window|inner_size"));
    EXPECT_TRUE(gate("main", "perform_install"));
    EXPECT_FALSE(gate("main", "window|set_size"));
    EXPECT_FALSE(gate("main", "window|maximize"));
    EXPECT_FALSE(gate("main", "dialog|message"));
    // An allowed command is still refused from another window or from any origin other than the
    // page's own.
    EXPECT_FALSE(gate("other", "window|inner_size"));
    EXPECT_FALSE(gate("main", "window|inner_size", "https://example.com"));
    EXPECT_FALSE(gate("main", "perform_install", "https://example.com"));
}

}  // namespace
}  // namespace zarvel::installer
