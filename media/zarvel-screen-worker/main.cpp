// zarvel-screen-worker: the screen endpoint's helper process. It holds no room state of its own; it
// runs until its input ends, which is how the endpoint (or the endpoint's end) stops it.
#include <csignal>

#include "media/support/siblings.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    zarvel::media::wait_for_input_end();
    return 0;
}
