/*
 * SHA-256 digests, one-shot and incremental, and random bytes from libsodium, which sha256, the
 * stream's constructor and random_bytes initialise first through crypto_init.
 */
#include "common/crypto.hpp"

#include <cstdlib>
#include <mutex>

#include "common/base64.hpp"

namespace zarvel {

void crypto_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A failed initialisation ends the process, so no caller goes on to hash or draw random
        // bytes from an uninitialised library.
        if (sodium_init() < 0) std::abort();
    });
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    crypto_init();
    Sha256Digest d{};
    crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
    return d;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Sha256Stream::Sha256Stream() {
    crypto_init();
    crypto_hash_sha256_init(&state_);
}

// Relies on the constructor having initialised libsodium and the state; update may be called
// repeatedly before finish.
void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

void Sha256Stream::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest d{};
    crypto_hash_sha256_final(&state_, d.data());
    return d;
}

void random_bytes(std::span<std::uint8_t> out) {
    crypto_init();
    randombytes_buf(out.data(), out.size());
}

}  // namespace zarvel
