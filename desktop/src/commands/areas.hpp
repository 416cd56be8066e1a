#pragma once
// The bind functions of every area announced in the build: generated for each program that links
// the command areas (zarvel_link_command_areas in this folder's CMakeLists.txt).
#include "desktop/src/commands/registry.hpp"

namespace zarvel::commands {

void bind_command_areas(Binder& b);

}  // namespace zarvel::commands
