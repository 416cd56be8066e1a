// zarvel-screen-endpoint: serves one media room for the desktop program. It reads command frames from
// standard input, answers each with exactly one reply frame carrying the same sequence number, starts
// the screen worker and the quality endpoint beside it, and ends with all of them when its input ends.
#include <csignal>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "media/support/frames.hpp"
#include "media/support/siblings.hpp"
#include "media/zarvel-screen-endpoint/endpoint.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    zarvel::crypto_init();
    zarvel::media::Siblings siblings;
    for (const char* name : {"zarvel-screen-worker", "zarvel-quality-endpoint"})
        if (auto s = siblings.start(name); !s)
            zarvel::diag("screen-endpoint", std::string(name) + ": " + s.error());

    zarvel::endpoint::Endpoint endpoint;
    std::string text;
    while (zarvel::media::read_frame(0, text) == zarvel::media::FrameRead::frame) {
        auto frame = zarvel::json::parse_strict(text);
        const zarvel::json::Json* sequence = frame ? zarvel::json::member(*frame, "sequence") : nullptr;
        const zarvel::json::Json* command = frame ? zarvel::json::member(*frame, "command") : nullptr;
        if (!sequence || !zarvel::json::as_u64(*sequence)) break;  // nothing to answer to
        bool written;
        if (!command || !command->is_object()) {
            written = zarvel::media::write_reply(1, *sequence, false, "Endpoint command is not an object");
        } else {
            auto result = endpoint.handle(*command);
            written = result ? zarvel::media::write_reply(1, *sequence, true, *result)
                             : zarvel::media::write_reply(1, *sequence, false, result.error());
        }
        if (!written) break;
    }
    endpoint.shut_down();
    siblings.stop();
    return 0;
}
