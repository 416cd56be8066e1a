// zarvel-quality-endpoint: started by the screen endpoint; it starts its audio worker and runs until its
// input ends, then stops the worker and exits.
#include <csignal>

#include "common/log.hpp"
#include "media/support/siblings.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    zarvel::media::Siblings siblings;
    if (auto s = siblings.start("zarvel-quality-audio-worker"); !s)
        zarvel::diag("quality-endpoint", "audio worker not started: " + s.error());
    zarvel::media::wait_for_input_end();
    siblings.stop();
    return 0;
}
