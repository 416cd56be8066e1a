#pragma once
// The records the native RTC commands exchange with the front end: the readers of the request
// records (keyed or positional form), the normalisation of a create request into transport settings,
// and the JSON of the replies, keys in their fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/src/native_webrtc/transport.hpp"

namespace zarvel::native_webrtc {

using json::Json;

struct ZarvelIceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct ZarvelNativeRtcDescription {
    std::string type;
    std::string sdp;
};

struct ZarvelNativeRtcIceCandidate : IceCandidate {};

struct ZarvelNativeRtcCreateRequest {
    std::string call_id;
    std::optional<std::string> source_id;
    std::optional<std::string> kind;
    std::optional<bool> audio_enabled;
    std::optional<std::string> audio_device_id;
    std::optional<std::uint32_t> audio_bitrate;
    std::optional<bool> audio_muted;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::optional<std::uint8_t> frame_rate;
    std::optional<std::uint32_t> bitrate;
    std::vector<ZarvelIceServer> ice_servers;
    bool relay_only = false;
};

struct ZarvelNativeRtcAnswerRequest {
    ZarvelNativeRtcCreateRequest create;  // callId and fields 2..13
    ZarvelNativeRtcDescription remote_description;
};

// Readers, found by the command layer through argument-dependent look-up. Each takes the argument's
// JSON value (an object, or an array in declaration order).
Result<ZarvelIceServer> read_record(const Json& v, std::type_identity<ZarvelIceServer>);
Result<ZarvelNativeRtcDescription> read_record(const Json& v, std::type_identity<ZarvelNativeRtcDescription>);
Result<ZarvelNativeRtcIceCandidate> read_record(const Json& v, std::type_identity<ZarvelNativeRtcIceCandidate>);
Result<ZarvelNativeRtcCreateRequest> read_record(const Json& v, std::type_identity<ZarvelNativeRtcCreateRequest>);
Result<ZarvelNativeRtcAnswerRequest> read_record(const Json& v, std::type_identity<ZarvelNativeRtcAnswerRequest>);

// The transport settings a create request asks for, bounds applied.
struct NormalisedRequest {
    std::uint32_t audio_bitrate = 42000;
    std::uint32_t max_width = 1280;
    std::uint32_t max_height = 720;
    std::uint32_t bitrate = 3000000;
    std::uint8_t frame_rate = 30;
    bool audio_enabled = false;
    bool muted = false;
};
NormalisedRequest normalise_request(const ZarvelNativeRtcCreateRequest& request);

// {"type", "sdp"}
Json description_json(SdpType type, const std::string& sdp);
// {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}, absent values as null.
Json candidate_json(const IceCandidate& candidate);
// The offer and answer reply (NativeRtcTransportInfo).
Json native_transport_info(const NativeRtcTransport& transport, const SessionDescription& local);

}  // namespace zarvel::native_webrtc
