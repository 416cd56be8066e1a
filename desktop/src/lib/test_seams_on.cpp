// The test build of the program: seams driven by environment variables that the end-to-end tests
// set. Never linked into zarvel-desktop itself.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
            nlohmann::json line = {{"window", label},
                                   {"calls", nlohmann::json::parse(*result, nullptr, false)}};
            diag("test-probe", line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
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
        script.replace(script.find(marker), marker.size(), nlohmann::json(commands).dump());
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

void install_test_probe(shell::WindowDefinition& definition) {
    if (!probing()) return;
    auto previous = definition.on_page_load;
    definition.on_page_load = [previous](shell::App& app, const std::string& label, const std::string& url) {
        if (previous) previous(app, label, url);
        start_probe_calls(app);
        (void)app.eval(label, kProbe, [label](Result<std::string> result) {
            nlohmann::json line = {{"window", label}};
            if (result)
                line["page"] = nlohmann::json::parse(*result, nullptr, false);
            else
                line["error"] = result.error();
            diag("test-probe", line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        });
    };
}

}  // namespace zarvel::lib
