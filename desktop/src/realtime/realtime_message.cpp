#include "desktop/src/realtime/realtime_message.hpp"

namespace zarvel::realtime {

Result<IncomingMessage> read_incoming_message(std::string_view text, std::size_t max_bytes) {
    // The value is copied and written out later, recursively: its depth is bounded first.
    if (!json::within_depth(text)) return fail("nested too deep");
    if (text.size() > max_bytes) return fail("too large");
    json::Json value = json::Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return fail("not a JSON object");
    IncomingMessage m;
    const auto event = value.find("event");
    m.pong = event != value.end() && event->is_string() && event->get_ref<const std::string&>() == "pong";
    m.event = std::move(value);
    return m;
}

}  // namespace zarvel::realtime
