#pragma once
// The managed tray state, registered with the shell by the set-up hook. The desktop-shell commands
// receive it from the shell's managed state, never from the front end.
#include <cstdint>
#include <string>

#include "common/poison.hpp"

namespace zarvel {

struct DesktopState {
    std::string voice = "idle";
    std::uint32_t unread = 0;
    std::uint32_t notifications = 0;
    bool paused = false;
    std::string update = "idle";
    std::string version;
    bool light = false;
};

struct TrayState {
    Poisonable<DesktopState> state;
};

}  // namespace zarvel
