#pragma once
// minisign public keys and signatures (Ed25519), read and checked with libsodium.
//
// Public key file: an untrusted comment line, then base64 of "Ed" ‖ key id (8 bytes) ‖ public key (32).
// Signature file: an untrusted comment line; base64 of algorithm ("Ed": over the file itself, "ED": over
// its BLAKE2b-512 hash) ‖ key id ‖ signature (64); a "trusted comment: " line; base64 of the global
// signature (64) over signature ‖ trusted comment.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file, or its key line alone.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
// The updater setting: base64 of a whole public key file.
Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_text);
Result<MinisignSignature> parse_signature(std::string_view text);

// Checks the key id, then the signature over the message (or over its BLAKE2b-512 hash for a
// prehashed signature), then the global signature over the trusted comment.
Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig,
                        std::span<const std::uint8_t> message);
// The same over a file read through an open descriptor from its start; a prehashed signature is
// checked without holding the file in memory, a legacy one reads at most max_bytes.
Status verify_signature_fd(const MinisignPublicKey& key, const MinisignSignature& sig, int fd,
                           std::uint64_t max_bytes);

}  // namespace zarvel::updater
