// The GTK shell with real WebKit pages under Xvfb: the page policy of a custom-scheme response, the
// bridge both ways (JSON, raw bytes, errors, late answers from another thread), events, and an
// asynchronous scheme with a streamed body.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "shell/app.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::shell {
namespace {

using Json = json::Json;

// A minimal page whose only script is the external /check.js; both windows load this same markup,
// and only the response for /policy.html adds a policy header, so any difference in what the page
// can do comes from that header.
constexpr const char* kPage =
    R"(<!doctype html><html><head><title>t</title><script src="/check.js"></script></head><body></body></html>)";

// Runs in each page: checks what a page can do and reports it through the bridge.
constexpr const char* kCheck = R"JS(
document.documentElement.dataset.external = "ran";
(async function () {
  var r = { page: location.pathname };
  window.__inline = false;
  var s = document.createElement("script");
  s.textContent = "window.__inline = true;";
  document.head.appendChild(s);
  r.inlineRan = window.__inline;
  r.echo = await __ZARVEL__.invoke("echo", { a: 1, text: "\u00e9\u2028" });
  var bytes = await __ZARVEL__.invoke("reverse", new Uint8Array([1, 2, 3]));
  r.reversed = Array.from(new Uint8Array(bytes));
  try { await __ZARVEL__.invoke("fail"); } catch (e) { r.fail = e; }
  try { await __ZARVEL__.invoke(""); } catch (e) { r.noName = e; }
  try { await __ZARVEL__.invoke("no_such_command"); } catch (e) { r.unknown = e; }
  r.late = await __ZARVEL__.invoke("late");
  r.event = await new Promise(function (resolve) {
    var stop = __ZARVEL__.listen("zarvel-test-event", function (e) { stop(); resolve(e.payload); });
    __ZARVEL__.invoke("emit");
  });
  try {
    r.forged = await window.webkit.messageHandlers.zarvel.postMessage({ token: "guess", json: JSON.stringify({ cmd: "echo" }) });
  } catch (e) { r.forged = String(e); }
  try {
    var res = await fetch("zarclip://localhost/big.bin");
    r.clipStatus = res.status;
    r.clipLength = (await res.arrayBuffer()).byteLength;
  } catch (e) { r.clipError = String(e); }
  __ZARVEL__.invoke("report", r);
})();
)JS";

// 3 shifted left by 20 is 3,145,728 bytes, and the page's fetch of the zarclip body must report
// exactly this byte length.
constexpr std::size_t kBigBody = 3u << 20;

// A body of kBigBody bytes of 'z' produced on demand: each read fills at most out.size() bytes and
// advances done_, so once done_ reaches kBigBody every later read returns 0.
class CountingBody final : public SchemeBodyStream {
public:
    // The announced length equals the total that read hands out, so the byte count the page
    // receives can be checked against kBigBody.
    std::uint64_t length() const override { return kBigBody; }
    Result<std::size_t> read(std::span<char> out) override {
        // For example, a read with 1,000,000 bytes of room when done_ is 3,000,000 gives
        // min(1,000,000, 145,728) = 145,728, which ends the body.
        std::size_t n = std::min<std::size_t>(out.size(), kBigBody - done_);
        std::memset(out.data(), 'z', n);
        done_ += n;
        return n;
    }

private:
    // Bytes handed out so far; it never exceeds kBigBody because each read is capped at what is
    // left.
    std::size_t done_ = 0;
};

// Copies a NUL-terminated string into a body, leaving out the terminator.
Bytes bytes_of(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

TEST(WebKitShell, PagesPolicyBridgeEventsAndSchemes) {
    // getenv is called twice; the first test keeps the second from reading a null pointer, and an
    // empty DISPLAY counts as no display.
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    test::PrivateHome home;
    std::optional<test::ScopedEnv> sandbox;
    // The variable is set only when the test runs as root, and only while sandbox lives.
    if (::geteuid() == 0) sandbox.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");

    // mutex guards reports, which the report command fills, and finished, which tells the watchdog
    // that the run loop has returned; cv wakes the watchdog.
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Json> reports;
    bool finished = false;

    AppBuilder builder;
    // The scheme handler returns at once and answers from a detached thread, so request and
    // responder are captured by copy to outlive the handler's call.
    builder.register_asynchronous_uri_scheme("zarclip", [](SchemeRequest request, SchemeResponder responder) {
        std::thread([request, responder] {
            SchemeResponse r;
            r.status = 200;
            r.headers = {{"Content-Type", "application/octet-stream"}};
            if (auto origin = request.header("Origin"))
                r.headers.push_back({"Access-Control-Allow-Origin", std::string(*origin)});
            // No body is set; the content comes from the stream as it is read.
            r.stream = std::make_shared<CountingBody>();
            responder.respond(std::move(r));
        }).detach();
    });
    // Returning false marks the command as not handled here; the page then expects the rejection
    // for an unknown command.
    builder.invoke_handler([&](InvokeCall& call) {
        const std::string& c = call.command;
        if (c == "echo") {
            call.responder.resolve(
                Json{{"args", *call.args()}, {"window", call.window}, {"origin", call.origin}});
        } else if (c == "reverse") {
            // A call that carries no raw body reverses an empty buffer.
            Bytes b = call.body() ? *call.body() : Bytes{};
            std::reverse(b.begin(), b.end());
            call.responder.resolve_bytes(std::move(b));
        } else if (c == "fail") {
            call.responder.reject("It failed on purpose");
        } else if (c == "late") {
            // The responder is copied into a thread that answers 50 ms after the handler has
            // already returned true, so the page's promise settles from another thread after the
            // call left the handler.
            std::thread([r = call.responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                r.resolve("late answer");
            }).detach();
        } else if (c == "emit") {
            // The event is sent before the call resolves; the page registered its listener before
            // invoking emit, so it cannot miss it.
            call.app->emit_to(call.window, "zarvel-test-event", Json{{"n", 1}, {"to", call.window}});
            call.responder.resolve(nullptr);
        } else if (c == "report") {
            std::lock_guard lock(mutex);
            reports[call.window] = *call.args();
            call.responder.resolve(nullptr);
            // The second distinct window label ends the run loop with code 0; a window that
            // reports again only overwrites its entry and does not count twice.
            if (reports.size() == 2) call.app->exit(0);
        } else {
            return false;
        }
        return true;
    });

    AppSettings settings;
    settings.identifier = "test.webkit.shell";
    settings.pages = [](SchemeRequest request, SchemeResponder responder) {
        const std::string path = uri_path(request.uri);
        SchemeResponse r;
        if (path == "/check.js") {
            r.headers = {{"Content-Type", "text/javascript"}};
            r.body = bytes_of(kCheck);
        } else if (path == "/policy.html" || path == "/open.html") {
            r.headers = {{"Content-Type", "text/html"}};
            if (path == "/policy.html")
                r.headers.push_back(
                    {"Content-Security-Policy",
                     "default-src 'self'; script-src 'self'; connect-src 'self' zarclip://localhost"});
            r.body = bytes_of(kPage);
        } else {
            r.status = 404;
        }
        responder.respond(std::move(r));
    };
    WindowDefinition policy, open;
    policy.label = "policy";
    policy.url = "policy.html";
    open.label = "open";
    open.url = "/open.html";
    // The open window stays hidden, yet its page still loads and reports.
    open.visible = false;
    settings.windows = {policy, open};

    auto built = builder.build(std::move(settings));
    ASSERT_TRUE(built) << built.error();
    App& app = **built;

    // If both reports have not come within 120 s, the watchdog exits the app with 1, which the
    // assertion below turns into a failure; the predicate keeps a spurious wakeup from ending the
    // wait early.
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished; })) app.exit(1);
    });
    int code = app.run([](App&, const RunEvent&) {});
    {
        std::lock_guard lock(mutex);
        finished = true;
        cv.notify_all();
    }
    watchdog.join();
    ASSERT_EQ(code, 0) << "the pages did not report in time";

    // Both windows must give the same bridge, event and scheme results; only inlineRan differs
    // between them.
    for (const char* label : {"policy", "open"}) {
        SCOPED_TRACE(label);
        const Json& r = reports.at(label);
        EXPECT_EQ(r["echo"]["args"], (Json{{"a", 1}, {"text", "\u00e9\u2028"}}));  // in the order the page wrote them
        EXPECT_EQ(r["echo"]["window"], label);
        EXPECT_EQ(r["echo"]["origin"], "zarvel://localhost");
        EXPECT_EQ(r["reversed"], (Json{3, 2, 1}));
        EXPECT_EQ(r["fail"], "It failed on purpose");
        EXPECT_EQ(r["noName"], "The call names no command");
        EXPECT_EQ(r["unknown"], "\"no_such_command\" is not a command of this program");
        EXPECT_EQ(r["late"], "late answer");
        EXPECT_EQ(r["event"], (Json{{"n", 1}, {"to", label}}));
        // The post with a guessed token goes straight to the message handler and must be refused
        // rather than answered as echo.
        EXPECT_EQ(r["forged"]["error"], "The call was refused");
        EXPECT_EQ(r["clipStatus"], 200) << r.dump();
        EXPECT_EQ(r["clipLength"], kBigBody);
    }
    // The policy header of a custom-scheme response is enforced: the inline script runs only on the
    // page served without it.
    EXPECT_EQ(reports["policy"]["inlineRan"], false);
    EXPECT_EQ(reports["open"]["inlineRan"], true);
}

}  // namespace
}  // namespace zarvel::shell
