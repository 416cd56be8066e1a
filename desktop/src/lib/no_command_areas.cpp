// The command areas of a minimal build (ZARVEL_DESKTOP_MINIMAL): none.
#include "desktop/src/commands/areas.hpp"

namespace zarvel::commands {

void bind_command_areas(Binder&) {}

}  // namespace zarvel::commands
