#pragma once
// How the realtime channel reads one text message of the backend.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace zarvel::realtime {

struct IncomingMessage {
    bool pong = false;   // the answer to our ping: nothing goes to the page
    json::Json event;    // the message as the page gets it
};

// The message read as one JSON object no larger than `max_bytes`, or an error: the channel then
// ends the connection with "error".
Result<IncomingMessage> read_incoming_message(std::string_view text, std::size_t max_bytes);

}  // namespace zarvel::realtime
