// The commands whose area is not built yet: each answers "<command> is not available in this build".
// One name a line; when an area binds its rows (desktop/src/<area>/<area>_commands.cpp), its owner
// deletes exactly those names here.
#include "desktop/src/commands/registry.hpp"

namespace zarvel::commands {

// Every area is built: the list is empty.
std::span<const std::string_view> not_available_commands() {
    return {};
}

}  // namespace zarvel::commands
