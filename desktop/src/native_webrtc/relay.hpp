#pragma once
// Pure rules of the peer set-up: which relays are used, the relay URI handed to the stack, the RTCP
// feedback of the video receiver, the bit rate a bandwidth estimate allows, and the round-trip time.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/src/native_webrtc/peer.hpp"
#include "desktop/src/native_webrtc/records.hpp"

namespace zarvel::native_webrtc {

// Servers usable as relays, each with only its "turn:" URLs that do not ask for TCP, in their order;
// a server without such a URL, a user or a credential is dropped.
std::vector<ZarvelIceServer> filter_relay_servers(const std::vector<ZarvelIceServer>& servers);

// One relay per kept URL; "Couldn't reach Zarvel's call relay. Try again in a moment." when none.
Result<std::vector<TurnRelay>> native_ice_configuration(const std::vector<ZarvelIceServer>& servers);

// "turn://<user>:<credential>@<host:port>[?query]" with user and credential percent-encoded, for the
// stack's TURN setting. Fails for a URL without a host. The result holds the credential: never log it.
Result<std::string> stack_turn_uri(const TurnRelay& relay);

// The relay's host is a loopback address (127.0.0.0/8, ::1 or localhost).
bool relay_on_loopback(const TurnRelay& relay);

// One feedback message: its RTCP packet type (205 transport, 206 payload-specific), its format and
// its feedback control information.
VideoFeedback feedback_from(std::uint8_t packet_type, std::uint8_t format, std::span<const std::uint8_t> fci);
// All feedback of a compound RTCP packet, merged; packets that do not parse end the walk.
VideoFeedback parse_rtcp_feedback(std::span<const std::uint8_t> compound);

// The video bit rate a REMB estimate allows under the configured rate; nothing for an estimate that is
// not finite or not above 0.
std::optional<std::uint32_t> remb_target(std::uint32_t configured, float remb);

// The smallest positive round-trip time, in ms rounded half away from zero; nothing when none.
std::optional<std::uint32_t> round_trip_ms(std::span<const double> seconds);

}  // namespace zarvel::native_webrtc
