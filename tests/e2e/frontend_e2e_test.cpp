// The main page as a person uses it, under Xvfb: real pointer and key events (XTEST, through
// xdotool) on the page of zarvel-desktop, against the Core stand-in on the built-in origin's port.
// Signs up, sees the account, edits the display name, joins and leaves a voice room, signs out,
// signs in again; then a second start of both programs shows the stored session.
//
// With ZARVEL_E2E_SHOTS=<folder/prefix> each screen is saved as <prefix>-<name>.png.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <gdk/gdk.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.hpp"

#include "tests/e2e/probe_driver.hpp"
#include "tests/e2e/x_client.hpp"

extern char** environ;

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;

bool has_display() {
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

// Runs a program to its end; its exit status (-1 when it could not start).
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int core_port() {
    std::string origin = ZARVEL_BUILTIN_ORIGIN;
    return std::atoi(origin.substr(origin.rfind(':') + 1).c_str());
}

// The stand-in on the built-in origin's port, keeping its accounts under folder.
std::unique_ptr<Program> start_stand_in(const std::filesystem::path& folder) {
    auto p = std::make_unique<Program>(ZARVEL_STAND_IN_PATH, Program::Env{},
                                       std::vector<std::string>{"--port", std::to_string(core_port()),
                                                                "--data", folder.string()});
    eventually([&] { return port_open(core_port()) || !p->running(); }, 20s);
    return p;
}

void save_shot(const std::string& name) {
    const char* prefix = std::getenv("ZARVEL_E2E_SHOTS");
    if (!prefix || !*prefix) return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1400, 900);
    if (!shot) return;
    const std::string path = std::string(prefix) + "-" + name + ".png";
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// The page of main, driven through the pointer and the keyboard.
class Page {
public:
    Page(ProbeDriver& driver, XClient& x) : driver_(driver), x_(x) {}

    Json js(const std::string& body) { return driver_.run("main", body); }

    // Waits until the expression is truthy in the page; its last value.
    Json wait_for(const std::string& expression, std::chrono::milliseconds timeout = ProbeDriver::kStep) {
        Json last;
        eventually(
            [&] {
                last = js("const v = (" + expression + "); return v instanceof Node ? true : (v || null);");
                return last.contains("ok") && !last["ok"].is_null() && last["ok"] != false;
            },
            timeout);
        return last;
    }

    // Whether the expression becomes true (or a node) in time.
    bool holds(const std::string& expression, std::chrono::milliseconds timeout = ProbeDriver::kStep) {
        Json v = wait_for(expression, timeout);
        return v.contains("ok") && v["ok"] == true;
    }

    std::string text(const std::string& selector) {
        Json r = js("const e = document.querySelector(" + Json(selector).dump() + "); return e ? e.textContent : null;");
        return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : std::string();
    }

    // Where page coordinates are on the screen: the pointer is moved to a known screen point and
    // the page tells where it saw it.
    bool calibrate(unsigned long window) {
        auto g = x_.client_geometry(window);
        if (!g) return false;
        js("window.__e2eMove = null; document.addEventListener('mousemove', (e) => {"
           " window.__e2eMove = [e.clientX, e.clientY]; }, true); return true;");
        const int sx = g->x + 300, sy = g->y + 300;
        for (int i = 0; i < 2; ++i) run({"xdotool", "mousemove", "--sync", std::to_string(sx + i),
                                         std::to_string(sy)});
        Json seen = wait_for("window.__e2eMove");
        if (!seen.contains("ok") || !seen["ok"].is_array()) return false;
        dx_ = sx + 1 - seen["ok"][0].get<int>();
        dy_ = sy - seen["ok"][1].get<int>();
        return true;
    }

    // A real click in the middle of the element.
    bool click(const std::string& selector) {
        Json r = wait_for("(() => { const e = document.querySelector(" + Json(selector).dump() +
                          "); if (!e || e.disabled || e.offsetParent === null) return null;"
                          " e.scrollIntoView({block: 'center'}); const b = e.getBoundingClientRect();"
                          " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; })()");
        if (!r.contains("ok") || !r["ok"].is_array()) {
            ADD_FAILURE() << "no clickable " << selector << ": " << r.dump();
            return false;
        }
        const int x = r["ok"][0].get<int>() + dx_, y = r["ok"][1].get<int>() + dy_;
        return run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
    }

    // Clicks into a field, selects what it holds and types text in its place. Keys typed before the
    // page has moved the focus would go elsewhere: the typing starts once the field has the focus,
    // and a field that did not get every key is typed once more.
    bool fill(const std::string& selector, const std::string& text) {
        const std::string field = "document.querySelector(" + Json(selector).dump() + ")";
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!click(selector)) return false;
            if (!holds("document.activeElement === " + field, 5s)) continue;
            run({"xdotool", "key", "ctrl+a", "BackSpace"});
            if (run({"xdotool", "type", "--delay", "15", "--", text}) != 0) return false;
            if (holds(field + ".value === " + Json(text).dump(), 5s)) return true;
        }
        ADD_FAILURE() << selector << " holds " << js("return " + field + ".value;").dump();
        return false;
    }

    void key(const std::string& name) { run({"xdotool", "key", name}); }

private:
    ProbeDriver& driver_;
    XClient& x_;
    int dx_ = 0, dy_ = 0;
};

class FrontEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
        if (run({"xdotool", "version"}) != 0) GTEST_SKIP() << "needs xdotool";
        gdk_init(nullptr, nullptr);
        ASSERT_TRUE(driver_.made());
        ASSERT_TRUE(x_.ok());
    }

    // Starts the program and waits for its main page to be ready for the pointer.
    void start_program() {
        driver_.start(ZARVEL_DESKTOP_TESTING);
        ASSERT_TRUE(driver_.ready()) << driver_.log();
        std::optional<XWindowState> main;
        ASSERT_TRUE(eventually([&] { return (main = x_.find(driver_.app().pid(), "Zarvel")) && main->viewable; },
                               ProbeDriver::kStart));
        window_ = main->id;
        run({"xdotool", "windowfocus", "--sync", std::to_string(window_)});
        ASSERT_TRUE(page_.holds("document.body.dataset.ready === 'true'"))
            << driver_.log();
        ASSERT_TRUE(page_.calibrate(window_)) << driver_.log();
    }

    std::filesystem::path stand_in_folder() const { return driver_.home() / "stand-in"; }

    ProbeDriver driver_;
    XClient x_;
    Page page_{driver_, x_};
    unsigned long window_ = 0;
};

TEST_F(FrontEnd, SignUpAccountProfileVoiceRoomSignOutAndTheStoredSessionAfterARestart) {
    auto core = start_stand_in(stand_in_folder());
    ASSERT_TRUE(core->running()) << core->stderr_text();
    start_program();
    ASSERT_TRUE(page_.holds("document.getElementById('signup-form')")) << driver_.log();
    save_shot("signed-out");

    // A sign-in with an unknown handle: the Core's sentence beside the button.
    ASSERT_TRUE(page_.fill("#signin-login", "nobody"));
    ASSERT_TRUE(page_.fill("#signin-password", "wrong"));
    page_.key("Return");
    EXPECT_EQ(page_.wait_for("(document.querySelector('#signin-submit + .field-error') || {}).textContent")
                  .value("ok", Json(nullptr)),
              "Wrong handle or password");

    // Sign up.
    ASSERT_TRUE(page_.fill("#signup-email", "ann@example.test"));
    ASSERT_TRUE(page_.fill("#signup-handle", "ann"));
    ASSERT_TRUE(page_.fill("#signup-password", "correct horse"));
    ASSERT_TRUE(page_.click("#signup-submit"));
    ASSERT_TRUE(page_.holds("document.getElementById('account-handle')")) << driver_.log();
    EXPECT_EQ(page_.text("#account-handle"), "ann");
    EXPECT_EQ(page_.text("#account-display"), "ann");
    EXPECT_TRUE(page_.holds("document.getElementById('account-checked').textContent.includes('@ann')"));
    EXPECT_TRUE(page_.holds("document.getElementById('realtime').dataset.status === 'connected'"));
    EXPECT_EQ(page_.text("#who"), "Signed in as ann (@ann)");

    // Edit the display name.
    ASSERT_TRUE(page_.fill("#profile-display", "Ann Example"));
    ASSERT_TRUE(page_.click("#profile-save"));
    EXPECT_TRUE(page_.holds("document.getElementById('account-display').textContent === 'Ann Example'"));
    Json session = driver_.invoke("main", "zarvel_get_session");
    EXPECT_EQ(session["ok"]["display_name"], "Ann Example") << session.dump();
    save_shot("account");

    // The room catalogue and the matcher; with no game running or chosen, every room is offered.
    ASSERT_TRUE(page_.click("#tab-rooms"));
    ASSERT_TRUE(page_.click("#rooms-show"));
    EXPECT_TRUE(page_.holds("document.querySelectorAll('#rooms-list li[data-room]').length === 7"));
    ASSERT_TRUE(page_.fill("#match-region", "EU"));
    ASSERT_TRUE(page_.click("#match-submit"));
    EXPECT_TRUE(page_.holds("document.getElementById('match-reason').textContent === "
                            "'Matched the best available room for the current game and filters.'"));
    EXPECT_TRUE(page_.holds("document.querySelector('#match-room li[data-room=\"rust-quiet-start\"]')"));
    save_shot("rooms");

    ASSERT_TRUE(page_.click("#tab-devices"));
    EXPECT_TRUE(page_.holds("document.getElementById('devices-inputs')"));
    save_shot("devices");

    // The command console of the Developer tab.
    ASSERT_TRUE(page_.click("#tab-developer"));
    ASSERT_TRUE(page_.fill("#command", "zarvel_get_session"));
    ASSERT_TRUE(page_.click("#run"));
    EXPECT_TRUE(page_.holds("document.getElementById('result').textContent.includes('Ann Example')"));
    save_shot("developer");

    // Join the lounge, mute, leave.
    ASSERT_TRUE(page_.click("#tab-voice"));
    ASSERT_TRUE(page_.click("#voice-join"));
    Json joined = page_.wait_for("document.getElementById('voice-room') || "
                                 "(document.querySelector('#voice-join + .field-error') || {}).textContent",
                                 60s);
    ASSERT_EQ(joined.value("ok", Json(nullptr)), true) << joined.dump() << driver_.log();
    EXPECT_EQ(page_.text("#voice-where"), "Joined channel 0b5e7a11-1c3e-4f00-9a55-000000000002.");
    ASSERT_TRUE(page_.click("#voice-mute"));
    EXPECT_TRUE(page_.holds("document.getElementById('voice-mute').getAttribute('aria-pressed') === 'true'"))
        << page_.text("#voice-room");
    save_shot("voice");
    ASSERT_TRUE(page_.click("#voice-leave"));
    EXPECT_TRUE(page_.holds("document.getElementById('voice-join-form')"));
    Json status = driver_.invoke("main", "zarvel_media_core_status");
    EXPECT_TRUE(status.contains("ok")) << status.dump();

    // Sign out, then sign in again with the typed password.
    ASSERT_TRUE(page_.click("#tab-account"));
    ASSERT_TRUE(page_.click("#signout"));
    ASSERT_TRUE(page_.holds("document.getElementById('signin-form')"));
    EXPECT_EQ(driver_.invoke("main", "zarvel_get_session")["ok"], nullptr);
    EXPECT_EQ(page_.text("#who"), "Not signed in");
    ASSERT_TRUE(page_.fill("#signin-login", "ann@example.test"));
    ASSERT_TRUE(page_.fill("#signin-password", "correct horse"));
    ASSERT_TRUE(page_.click("#signin-submit"));
    EXPECT_TRUE(page_.holds("(document.getElementById('account-display') || {}).textContent === 'Ann Example'"));

    // A second start of both programs: the stored session is shown and the Core still knows it.
    driver_.stop();
    core.reset();
    core = start_stand_in(stand_in_folder());
    ASSERT_TRUE(core->running()) << core->stderr_text();
    start_program();
    EXPECT_TRUE(page_.holds("(document.getElementById('account-display') || {}).textContent === 'Ann Example'"))
        << driver_.log();
    EXPECT_TRUE(page_.holds("document.getElementById('account-checked').textContent.includes('@ann')"))
        << page_.text("#account-card");
}

}  // namespace
}  // namespace zarvel::test
