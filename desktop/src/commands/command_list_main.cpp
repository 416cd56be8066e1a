// zarvel-command-list: writes the isolation filter's command set, made from the command table.
#include <cstdio>

#include "desktop/src/commands/registry.hpp"

int main() {
    const std::string script = zarvel::commands::isolation_command_set_script();
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}
