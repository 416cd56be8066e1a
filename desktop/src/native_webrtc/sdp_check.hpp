#pragma once
// Checks of session descriptions and ICE candidate lines from the remote peer, made before any of
// them reaches the WebRTC stack (whose own parsers accept almost anything or drop bad input silently).
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "desktop/src/native_webrtc/peer.hpp"
#include "desktop/src/native_webrtc/records.hpp"

namespace zarvel::native_webrtc {

inline constexpr std::size_t kMaxSdpBytes = 256 * 1024;

// The SDP text's structure: "v=0" first, then "<letter>=<value>" lines ending in CRLF or LF, an o=,
// s= and t= line, and every m= line of the form "m=<media> <port> <proto> <formats>". The error
// names the first thing that is wrong.
Status precheck_sdp(std::string_view sdp);

// The sha-256 fingerprint of the description (media level before session level), upper-case hex
// pairs joined by ':'; nothing when none is given.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

// An ICE candidate attribute (without "candidate:"): foundation, component, transport, priority,
// address, port, "typ" and a type, then name/value pairs.
Status check_candidate_attribute(std::string_view attribute);

// The front end's description as a stack description: the type compared exactly, the SDP checked.
Result<SessionDescription> parse_native_description(ZarvelNativeRtcDescription description);

}  // namespace zarvel::native_webrtc
