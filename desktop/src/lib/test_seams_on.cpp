// The test build of the program: seams driven by environment variables that the end-to-end tests
// set. Never linked into zarvel-desktop itself.
#include <cstdlib>
#include <string>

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
