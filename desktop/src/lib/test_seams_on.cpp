// The test build of the program: seams driven by environment variables that the end-to-end tests
// set. Never linked into zarvel-desktop itself.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

#include "common/log.hpp"
#include "desktop/src/lib/test_seams.hpp"

namespace zarvel::lib {

std::optional<std::string> test_config_fault() {
    const char* fault = std::getenv("ZARVEL_TEST_CONFIG_FAULT");
    if (!fault || !*fault) return std::nullopt;
    return std::string(fault);
}

namespace {

// What the page looks like after loading: its address and title, whether the bridge is there, its
// scripts, and whether an inline script added now runs (the page policy must block it).
constexpr const char* kProbe = R"JS((function () {
  var r = {
    url: location.href,
    title: document.title,
    bridge: typeof window.__ZARVEL__ === "object",
    scripts: Array.from(document.scripts).map(function (s) { return s.getAttribute("src"); })
  };
  window.__zarvelProbeInline = false;
  var s = document.createElement("script");
  s.textContent = "window.__zarvelProbeInline = true;";
  document.head.appendChild(s);
  r.inlineRan = window.__zarvelProbeInline === true;
  s.remove();
  return r;
})())JS";

// Runs the named commands through the page's own bridge, one after the other, and keeps each outcome
// in window.__zarvelProbeCalls; answers the outcomes once all are in, null before (and while the
// page has no bridge yet).
constexpr const char* kCallsProbe = R"JS((function (commands) {
  var state = window.__zarvelProbeCalls;
  if (state) return state.done ? state.results : null;
  if (typeof window.__ZARVEL__ !== "object") return null;
  state = window.__zarvelProbeCalls = { done: false, results: [] };
  commands.reduce(function (previous, command) {
    return previous.then(function () {
      return window.__ZARVEL__.invoke(command).then(
        function (value) { state.results.push({ command: command, ok: value === undefined ? null : value }); },
        function (error) { state.results.push({ command: command, error: String(error) }); });
    });
  }, Promise.resolve()).then(function () { state.done = true; });
  return null;
})(@COMMANDS@))JS";

// ZARVEL_TEST_PROBE_CALLS: "<window>:<command>,<window>:<command>,…", grouped by window.
std::map<std::string, std::vector<std::string>> probe_calls() {
    std::map<std::string, std::vector<std::string>> calls;
    const char* text = std::getenv("ZARVEL_TEST_PROBE_CALLS");
    if (!text) return calls;
    std::string all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        if (auto colon = item.find(':'); colon != std::string::npos)
            calls[item.substr(0, colon)].push_back(item.substr(colon + 1));
        start = end + 1;
    }
    return calls;
}

// Asks the window for its outcomes every 100 ms (at most 60 s) and writes them as one line
// "[test-probe] {"window":…,"calls":[…]}".
void poll_calls(shell::App& app, std::string label, std::string script, int tries_left);

void poll_again(shell::App& app, std::string label, std::string script, int tries_left) {
    if (tries_left <= 0) {
        diag("test-probe", "calls in " + label + " got no outcome");
        return;
    }
    // The application lives until the process ends.
    std::thread([&app, label, script, tries_left] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        app.post([&app, label, script, tries_left] { poll_calls(app, label, script, tries_left - 1); });
    }).detach();
}

void poll_calls(shell::App& app, std::string label, std::string script, int tries_left) {
    auto started = app.eval(label, script, [&app, label, script, tries_left](Result<std::string> result) {
        if (result && !result->empty() && *result != "null") {
            json::Json line = {{"window", label},
                                   {"calls", json::Json::parse(*result, nullptr, false)}};
            diag("test-probe", line.dump(-1, ' ', true, json::Json::error_handler_t::replace));
            return;
        }
        poll_again(app, label, script, tries_left);
    });
    if (!started) poll_again(app, label, script, tries_left);
}

void start_probe_calls(shell::App& app) {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    for (auto& [label, commands] : probe_calls()) {
        std::string script(kCallsProbe);
        const std::string marker = "@COMMANDS@";
        script.replace(script.find(marker), marker.size(), json::Json(commands).dump());
        poll_calls(app, label, script, 600);
    }
}

}  // namespace

bool probing() {
    const char* probe = std::getenv("ZARVEL_TEST_PROBE");
    return probe && *probe;
}

shell::InvokeHandler wrap_invoke_handler(shell::InvokeHandler handler) {
    if (!probing()) return handler;
    return [handler](shell::InvokeCall& call) {
        diag("test-probe", "invoke " + call.window + " " + call.command);
        return handler ? handler(call) : false;
    };
}

shell::AccessGate wrap_access_gate(shell::AccessGate gate) {
    if (!probing()) return gate;
    return [gate](const shell::InvokeCall& call) {
        Status decided = gate ? gate(call) : Status{};
        diag("test-probe", "gate " + call.window + " " + call.command + (decided ? " passed" : " refused"));
        return decided;
    };
}

void install_test_probe(shell::WindowDefinition& definition) {
    if (!probing()) return;
    auto previous = definition.on_page_load;
    definition.on_page_load = [previous](shell::App& app, const std::string& label, const std::string& url) {
        // The moment the page has loaded, before any round trip into it (start-up figures use it).
        diag("test-probe", "loaded " + label);
        if (previous) previous(app, label, url);
        start_probe_calls(app);
        on_probe_page_load(app, label);
        (void)app.eval(label, kProbe, [label](Result<std::string> result) {
            json::Json line = {{"window", label}};
            if (result)
                line["page"] = json::Json::parse(*result, nullptr, false);
            else
                line["error"] = result.error();
            diag("test-probe", line.dump(-1, ' ', true, json::Json::error_handler_t::replace));
        });
    };
}

namespace {

// ZARVEL_TEST_PROBE_DRIVER names a FIFO; the test writes one JSON object a line to it:
//   {"id": "<id>", "window": "<label>", "script": "<body of an async function>"}
// The body runs once in the window's page, with the text @BRIDGE_TOKEN@ replaced by this start's
// bridge token (so that a test can post to the bridge as a page that knows it). Its outcome is
// written as one line "[test-probe] {"driver":"<id>","window":…,"outcome":{"ok":…}|{"error":…}}".
constexpr const char* kDriverScript = R"JS((function (id) {
  var all = window.__zarvelProbeDriver || (window.__zarvelProbeDriver = {});
  if (Object.prototype.hasOwnProperty.call(all, id)) return all[id];
  all[id] = null;
  (async function () {
@BODY@
  })().then(function (value) { all[id] = { ok: value === undefined ? null : value }; },
            function (error) { all[id] = { error: String((error && error.message) || error) }; });
  return null;
})(@ID@))JS";

void report_driver(const std::string& id, const std::string& label, json::Json outcome) {
    json::Json line = {{"driver", id}, {"window", label}, {"outcome", std::move(outcome)}};
    diag("test-probe", line.dump(-1, ' ', true, json::Json::error_handler_t::replace));
}

// Asks the page for the outcome until it is there (at most 60 s). The body is an async function, so
// its outcome is never ready at the first look: the next looks come soon (2 ms, doubling), then
// every 100 ms.
void poll_driver(shell::App& app, std::string id, std::string label, std::string script, int attempt,
                 std::chrono::steady_clock::time_point deadline) {
    auto again = [&app, id, label, script, attempt, deadline] {
        if (std::chrono::steady_clock::now() >= deadline) return report_driver(id, label, {{"error", "no outcome"}});
        std::thread([&app, id, label, script, attempt, deadline] {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, 2 << std::min(attempt, 6))));
            app.post([&app, id, label, script, attempt, deadline] {
                poll_driver(app, id, label, script, attempt + 1, deadline);
            });
        }).detach();
    };
    auto started = app.eval(label, script, [id, label, again](Result<std::string> result) {
        if (!result) return report_driver(id, label, {{"error", "script failed: " + result.error()}});
        if (result->empty() || *result == "null") return again();
        auto outcome = json::Json::parse(*result, nullptr, false);
        if (outcome.is_discarded()) outcome = {{"error", "unreadable outcome"}};
        report_driver(id, label, std::move(outcome));
    });
    if (!started) again();
}

void run_driver_line(shell::App& app, const std::string& text) {
    auto line = json::Json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("id") || !line["id"].is_string() || !line.contains("window") ||
        !line["window"].is_string() || !line.contains("script") || !line["script"].is_string()) {
        diag("test-probe", "driver: unreadable line");
        return;
    }
    std::string body = line["script"].get<std::string>();
    const std::string token_marker = "@BRIDGE_TOKEN@";
    for (auto at = body.find(token_marker); at != std::string::npos; at = body.find(token_marker, at))
        body.replace(at, token_marker.size(), app.bridge_token());
    std::string script(kDriverScript);
    script.replace(script.find("@BODY@"), 6, body);
    const std::string id = line["id"].get<std::string>();
    script.replace(script.find("@ID@"), 4, json::Json(id).dump());
    poll_driver(app, id, line["window"].get<std::string>(), std::move(script), 0,
                std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

void start_probe_driver(shell::App& app) {
    static std::atomic<bool> started{false};
    const char* path = std::getenv("ZARVEL_TEST_PROBE_DRIVER");
    if (!path || !*path || started.exchange(true)) return;
    // The application lives until the process ends; so does this reader.
    std::thread([&app, fifo = std::string(path)] {
        for (;;) {
            int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                diag("test-probe", "driver: cannot open its FIFO");
                return;
            }
            std::string pending;
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    std::string text = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    app.post([&app, text] { run_driver_line(app, text); });
                }
            }
            ::close(fd);
        }
    }).detach();
}

// ZARVEL_TEST_PROBE_CONSOLE: the web view of the window writes its pages' console messages out.
void enable_console_output(shell::App& app, const std::string& label) {
    const char* on = std::getenv("ZARVEL_TEST_PROBE_CONSOLE");
    if (!on || !*on) return;
    auto* window = static_cast<GtkWindow*>(app.native_window_handle(label));
    if (!window) return;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    if (!view) return;
    if (!WEBKIT_IS_WEB_VIEW(view)) return;
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
}

}  // namespace

void on_probe_page_load(shell::App& app, const std::string& label) {
    start_probe_driver(app);
    enable_console_output(app, label);
}

}  // namespace zarvel::lib
