// zarvel-quality-audio-worker: the quality endpoint's audio helper. It runs until its input ends.
#include <csignal>

#include "media/support/siblings.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    zarvel::media::wait_for_input_end();
    return 0;
}
