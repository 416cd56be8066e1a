#pragma once
// The pure parts of the realtime channel: the socket URL made from the realtime origin, the
// connection id check and the protocol list that carries the credentials.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::realtime {

// The origin's scheme and authority with a ws or wss scheme, then "/ws". Errors:
// "Invalid Zarvel realtime URL", "Zarvel realtime URL must be an http(s) or ws(s) origin".
Result<std::string> realtime_socket_url(std::string_view origin);

// Where the handshake goes, taken from a socket URL.
struct SocketTarget {
    bool tls = false;
    std::string host;         // for name resolution and certificate checks (no brackets)
    std::string port;         // decimal
    std::string host_header;  // the Host header: host, and ":port" unless it is the default
    std::string path;         // "/ws"
};
// Error: "Invalid Zarvel realtime connection URL".
Result<SocketTarget> socket_target(std::string_view socket_url);

// True when the text is a UUID in one of its written forms: 32 hex digits plain or hyphenated
// 8-4-4-4-12, the hyphenated form also in braces or behind "urn:uuid:" (either case).
bool is_uuid_text(std::string_view text);

// The items of the Sec-WebSocket-Protocol header, in order: session tag, token, proof (when given).
std::vector<std::string> protocol_items(std::string_view session_tag, std::string_view token,
                                        const std::optional<std::string>& proof);
// The items joined by ", "; error "Invalid Zarvel session credential" when that is no valid header value.
Result<std::string> protocol_header(const std::vector<std::string>& items);
// The backend's reply must name exactly one of the offered items.
bool accepted_protocol(std::string_view reply_header, const std::vector<std::string>& offered);

}  // namespace zarvel::realtime
