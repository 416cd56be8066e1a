// The installer's window under Xvfb: its geometry, the wizard driven with real clicks into a private
// home, the screens of a found installation, and what the page may not do.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "installer/src/records.hpp"
#include "platform/registry.hpp"
#include "tests/e2e/probe_driver.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::installer {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using Json = ::zarvel::json::Json;
using namespace std::chrono_literals;

// Returns all of the command's standard output, or an empty string when popen fails.
std::string shell_out(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct Geometry {
    int x = -1, y = -1, width = 0, height = 0;
};

// Each field is the integer after "Name:" in xwininfo's text, or -1 when that line is absent. For
// example, "Width: 760" gives 760, and a missing window gives -1 everywhere.
Geometry window_geometry() {
    const std::string info = shell_out("xwininfo -name 'Zarvel Setup' 2>/dev/null");
    auto field = [&](const std::string& name) {
        auto at = info.find(name + ":");
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size() + 1);
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// SetUp points the registry and TMPDIR into the driver's private home before start() launches the
// installer. The helpers ask the page through d.run, whose reply holds the script's return value
// under "ok".
class SetupWindow : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(d.home() / "tmp");
        registry_ = std::make_unique<test::ScopedEnv>("ZARVEL_REGISTRY_DIR", (d.home() / "registry").string());
        tmp_ = std::make_unique<test::ScopedEnv>("TMPDIR", (d.home() / "tmp").string());
    }
    void start() {
        // Turns off AddressSanitizer's leak check in the launched installer; start waits for the
        // driver to be ready and for the welcome step.
        d.start(ZARVEL_INSTALLER_TESTING, {{"ASAN_OPTIONS", "detect_leaks=0"}});
        ASSERT_TRUE(d.ready()) << d.log();
        ASSERT_TRUE(wait_for_step("welcome"));
    }
    // Returns the data-step of .app, or an empty string when the element is missing or the value
    // isn't a string.
    std::string step() {
        auto r = d.run("main", "const a = document.querySelector('.app'); return a ? a.dataset.step : null;");
        return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : "";
    }
    bool wait_for_step(const std::string& s) {
        return test::eventually([&] { return step() == s; }, 30s);
    }
    std::string text(const std::string& selector) {
        auto r = d.run("main", "const e = document.querySelector(" + Json(selector).dump() +
                                   "); return e ? e.textContent : null;");
        return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : "";
    }
    // A real click in the middle of the element, through the X server.
    void click(const std::string& selector) {
        // The page gives coordinates inside the window, and adding the window's absolute
        // upper-left turns them into screen coordinates. For example, a window at (580, 300) and
        // an element centre at (100, 40) give a click at (680, 340).
        auto r = d.run("main", "const e = document.querySelector(" + Json(selector).dump() +
                                   "); if (!e) return null; const b = e.getBoundingClientRect();"
                                   "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];");
        ASSERT_TRUE(r.contains("ok") && r["ok"].is_array()) << selector << " " << r.dump();
        const Geometry g = window_geometry();
        const int x = g.x + r["ok"][0].get<int>(), y = g.y + r["ok"][1].get<int>();
        ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str()), 0);
    }
    // Does nothing unless ZARVEL_SCREENSHOT_DIR is set, and ignores a failing capture.
    void screenshot(const std::string& name) {
        const char* dir = std::getenv("ZARVEL_SCREENSHOT_DIR");
        if (!dir) return;
        std::this_thread::sleep_for(600ms);  // the last click's repaint
        (void)std::system(("import -window root " + std::string(dir) + "/installer-" + name + ".png").c_str());
    }
    // The default folder under the private home, where the wizard is expected to install.
    std::string folder() const { return (d.home() / ".local/share/Zarvel").string(); }

    test::ProbeDriver d;
    std::unique_ptr<test::ScopedEnv> registry_, tmp_;
};

// A 760×480 window centred on a 1920×1080 screen sits at (580, 300). The two clicks flip the
// boxes' defaults, so after the install the shortcut is absent and the start-at-login entry is
// present.
TEST_F(SetupWindow, InstallsThroughTheWizard) {
    start();
    const Geometry g = window_geometry();
    EXPECT_EQ(g.width, 760);
    EXPECT_EQ(g.height, 480);
    EXPECT_EQ(g.x, (1920 - 760) / 2);
    EXPECT_EQ(g.y, (1080 - 480) / 2);
    EXPECT_EQ(text("h1"), "Welcome to Zarvel");
    screenshot("welcome");

    click("#start");
    ASSERT_TRUE(wait_for_step("options"));
    // The folder field fills in asynchronously, so it is polled rather than read once.
    EXPECT_TRUE(test::eventually([&] { return text("#folder") == folder(); }, 10s)) << text("#folder");
    click("#desktop-shortcut");
    click("#launch-at-startup");
    screenshot("options");
    click("#install");
    ASSERT_TRUE(wait_for_step("finish")) << d.log();
    EXPECT_EQ(text("h1"), "Zarvel is installed");
    screenshot("finish");

    // The testing build carries the recording-payload fixture as its desktop program.
    EXPECT_EQ(test::read_file(folder() + "/Zarvel.exe"),
              test::read_file(fs::path(ZARVEL_INSTALLER_TESTS) / "fixtures/recording-payload.sh"));
    EXPECT_FALSE(fs::exists(d.home() / "Desktop/Zarvel.desktop"));  // unticked
    EXPECT_TRUE(reg::get_text(reg::Hive::current_user, kRunKey, "Zarvel"));  // ticked

    // Finish with "Launch Zarvel now" starts the program and closes the window.
    click("#finish");
    auto code = d.app().wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// The first install writes the record. Lowering DisplayVersion makes the next start offer an
// update to 1.5.69, and the same version afterwards offers Reinstall. Clicking Uninstall closes
// the installer with 0, and the folder and the key vanish later.
TEST_F(SetupWindow, OffersUpdateReinstallAndUninstallForAFoundInstallation) {
    start();
    click("#start");
    ASSERT_TRUE(wait_for_step("options"));
    click("#install");
    ASSERT_TRUE(wait_for_step("finish"));
    d.stop();

    // An older version registered: update.
    ASSERT_TRUE(reg::set_string(reg::Hive::current_user, kOurUninstallKey, "DisplayVersion", "1.5.55"));
    start();
    EXPECT_TRUE(test::eventually([&] { return text("h1") == "Zarvel 1.5.55 is already here"; }, 20s)) << text("h1");
    EXPECT_TRUE(test::eventually([&] { return text("#update") == "Update to 1.5.69"; }, 20s)) << text("#update");
    EXPECT_EQ(text(".lead"), "We'll update it to 1.5.69 in the same place — your settings stay put. "
                             "Prefer to remove it? Use Uninstall.");
    screenshot("update");

    // What the page may not do: an operation it is not granted, and leaving its own origin.
    auto resize = d.invoke("main", "window|set_size", {{"width", 100}, {"height", 100}});
    EXPECT_TRUE(resize.contains("error")) << resize.dump();
    EXPECT_EQ(window_geometry().width, 760);
    auto away = d.run("main", "location.href = 'https://example.com/'; await new Promise(r => setTimeout(r, 1500));"
                              "return location.href;");
    EXPECT_EQ(away["ok"], "zarvel://localhost/index.html") << away.dump();

    click("#update");
    ASSERT_TRUE(wait_for_step("finish"));
    // The update rewrites DisplayVersion, which is what makes the next start offer Reinstall.
    EXPECT_EQ(reg::get_text(reg::Hive::current_user, kOurUninstallKey, "DisplayVersion"), "1.5.69");
    d.stop();

    // The same version: reinstall, and uninstall from the page.
    start();
    EXPECT_TRUE(test::eventually([&] { return text("#update") == "Reinstall"; }, 20s)) << text("#update");
    screenshot("reinstall");
    click("#uninstall");
    auto code = d.app().wait_exit(30s);
    ASSERT_TRUE(code) << d.log();
    EXPECT_EQ(*code, 0);
    // The registered uninstaller's private copy removes the installation a moment later.
    EXPECT_TRUE(test::eventually(
        [&] { return !fs::exists(folder()) && !reg::key_exists(reg::Hive::current_user, kOurUninstallKey); }, 30s));
}

}  // namespace
}  // namespace zarvel::installer
