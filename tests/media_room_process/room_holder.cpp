// zarvel-test-room-holder: stands in for the desktop program in a test that kills it: it launches the
// room endpoint from the real media runtime, prints the endpoint's process id and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "desktop/src/media_room_process/media_room_process.hpp"

int main() {
    auto room = zarvel::media_room_process::launch_native_room();
    if (!room) {
        std::fprintf(stdout, "error %s\n", room.error().c_str());
        return 1;
    }
    auto init = zarvel::media_room_process::send_room_command(
        *room, {{"op", "init"}, {"identity", std::vector<int>(16, 7)}});
    std::fprintf(stdout, "%d %s\n", room->pid(), init ? "ready" : init.error().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
