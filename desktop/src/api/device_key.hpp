#pragma once
// The per-device Ed25519 signing key, the request proof made with it, and the clock offset that keeps
// proof time stamps on the backend's clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvel::api {

// The fixed label at the start of every proof message ("<label>|<METHOD>|<path>|<seconds>").
inline constexpr std::string_view kProofLabel = "zarvel-device-proof-v1";
// The start of the websocket protocol item form of the proof.
inline constexpr std::string_view kWebsocketProofPrefix = "zproof.";

struct RequestProof {
    std::int64_t timestamp = 0;
    std::string signature;  // base64url without padding, 86 characters
};

// The device key's public half as base64url without padding (43 characters), or nothing when the key
// could not be loaded or made. The key is loaded (or made) once per process, on first use.
std::optional<std::string> device_key_id();

// The proof over method and path (passed unchanged: upper-case method, path without the query).
std::optional<RequestProof> sign_request_proof(std::string_view method, std::string_view path);
// "v1.<seconds>.<signature>", the value of the x-zarvel-proof header.
std::optional<std::string> http_proof_token(std::string_view method, std::string_view path);
// "zproof.<seconds>.<signature>" over GET /ws, the realtime handshake's protocol item.
std::optional<std::string> websocket_proof_token();

// The proof message for a label, method, path and time stamp.
std::string proof_message(std::string_view method, std::string_view path, std::int64_t timestamp);

// Server minus local clock, in seconds.
std::int64_t clock_offset();
void set_clock_offset(std::int64_t seconds);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Reads the first Date header (RFC 9110 preferred form, GMT) and sets the clock offset from it;
// differences under 3 s count as none. Anything else leaves the offset alone.
void parse_http_date_offset(const HeaderList& headers);
// The Unix time of an RFC 9110 preferred-form date, or nothing when it does not parse or overflows.
std::optional<std::int64_t> parse_http_date(std::string_view value);

}  // namespace zarvel::api
