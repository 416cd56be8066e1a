// The program's own build: no test seams.
#include "desktop/src/lib/test_seams.hpp"

namespace zarvel::lib {

std::optional<std::string> test_config_fault() {
    return std::nullopt;
}
void install_test_probe(shell::WindowDefinition&) {}
shell::InvokeHandler wrap_invoke_handler(shell::InvokeHandler handler) {
    return handler;
}
shell::AccessGate wrap_access_gate(shell::AccessGate gate) {
    return gate;
}

void on_probe_page_load(shell::App&, const std::string&) {}

}  // namespace zarvel::lib
