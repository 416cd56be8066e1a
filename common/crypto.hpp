#pragma once
// SHA-256 (one shot and streaming) and secure random bytes, over libsodium.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

namespace zarvel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Initialises libsodium once; safe to call from any thread, any number of times.
void crypto_init();

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

class Sha256Stream {
public:
    Sha256Stream();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    crypto_hash_sha256_state state_;
};

void random_bytes(std::span<std::uint8_t> out);

}  // namespace zarvel
