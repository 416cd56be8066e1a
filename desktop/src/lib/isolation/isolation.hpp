#pragma once
// The isolation page and the sealed calls it produces.
//
// The shell loads the isolation page (frontend/isolation) into a hidden frame of every own page,
// under its own scheme "isolation-<uuid>://localhost". The page's filter decides which calls may pass
// (refused ones are renamed kRefusedCommand); the page then seals each call with AES-256-GCM under a
// key made at this start, with a fresh 12-byte nonce. The native side accepts only calls that open
// under that key.
//
// A sealed call, as the main frame hands it to the native side:
//   {"cmd": <name>, "sealed": {"nonce": <base64, 12 bytes>, "data": <base64, ciphertext + 16-byte tag>}}
// Its plaintext is the JSON text of {"cmd", "args", "headers"} (and "body", base64, for a raw body);
// the name inside must equal the outer one.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::isolation {

// The name a refused call is given; no handler has it.
inline constexpr std::string_view kRefusedCommand = "zarvel_isolation_refused";
// The refusal of a call that did not open under this start's key.
inline constexpr std::string_view kNotSealedSentence =
    "The call was refused because it did not come through the isolation page";

using CallKey = std::array<std::uint8_t, 32>;
using CallKeyView = std::span<const std::uint8_t, 32>;

// A fresh per-start key from the secure random source.
CallKey new_call_key();

// "<scheme>://localhost".
std::string isolation_origin(std::string_view scheme);

// The filter script as the page carries it (with the command set of the command table).
std::string_view filter_script();

// The script the shell injects into each own page (window.__ZARVEL_ISOLATION__.seal), for the
// isolation page of this scheme.
std::string main_frame_script(std::string_view scheme);

struct PageResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers a request of the isolation scheme: "/" and "/index.html" give the page with this start's key
// and the main frame's origin filled in (its two inline scripts carry a nonce that the page's policy
// names); "/index.js" gives the filter script; anything else 404. Never cached.
PageResponse serve_isolation_page(std::string_view uri, CallKeyView key, std::string_view main_origin);

// True when a bridge message has the sealed form (a "sealed" member).
bool is_sealed_message(const json::Json& message);

struct OpenedCall {
    std::string command;
    // {"cmd", "args", "headers"}: the message as the bridge reads a plain call.
    json::Json message;
    // The raw body, for a call whose arguments were bytes.
    std::optional<std::vector<std::uint8_t>> body;
};

// Opens a sealed call; anything that does not decrypt and verify under the key, or whose inner name
// differs from the outer one, is refused with kNotSealedSentence (and one diagnostic line).
Result<OpenedCall> open_sealed_call(const json::Json& message, CallKeyView key);

// AES-256-GCM decryption of ciphertext‖tag (16-byte tag) with a 12-byte nonce and no associated data.
Result<std::string> aes_gcm_open(CallKeyView key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> sealed);

}  // namespace zarvel::isolation
