#pragma once
// Data protection for the current user: bytes sealed so that only this user on this machine can open
// them again, without a prompt and without extra entropy.
//
// Blobs are sealed with XChaCha20-Poly1305 under a per-user 32-byte master key. The key lives in the
// desktop's Secret Service; where no Secret Service answers, it lives in a 0600 key file in the user's
// configuration folder (that choice is logged once). A blob records which of the two keys sealed it,
// so that a blob stays readable whenever its own key can be reached.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zarvel::platform::protect {

// Clear bytes that are overwritten with zeros when they go away.
class ClearBytes {
public:
    ClearBytes() = default;
    explicit ClearBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ClearBytes(ClearBytes&& o) noexcept;
    ClearBytes& operator=(ClearBytes&& o) noexcept;
    ClearBytes(const ClearBytes&) = delete;
    ClearBytes& operator=(const ClearBytes&) = delete;
    ~ClearBytes() { wipe(); }

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    std::size_t size() const { return bytes_.size(); }
    void wipe();

private:
    std::vector<std::uint8_t> bytes_;
};

enum class OpenError {
    // Not a blob of ours, sealed under another key (another user or machine), or damaged.
    foreign,
    // The key that sealed it cannot be reached just now (no Secret Service answers, the key file
    // cannot be read); the blob may open later.
    unavailable,
};

// Seals bytes for the current user; nothing when no master key can be had or made.
//
// Every Secret Service call runs on one worker thread of this module; the caller waits for its answer
// for at most the call limit (10 s) and a little more, so call these off the UI thread. A Secret
// Service that cannot be reached or fails is asked again at the next use after a short back-off
// (0.5 s, doubling up to 8 s); it is never taken as gone for the rest of the process.
std::optional<std::vector<std::uint8_t>> protect_bytes(std::span<const std::uint8_t> clear);
// Opens a blob made by protect_bytes for the current user.
std::expected<ClearBytes, OpenError> unprotect_bytes(std::span<const std::uint8_t> blob);

// How long one Secret Service call may take before it counts as not answering (tests shorten it).
void set_secret_service_call_limit(std::chrono::milliseconds limit);
// For tests: forgets the master keys found so far and any back-off, as a new process would start.
void forget_keys_for_tests();

// The sealing itself under an explicit key (no key store involved).
inline constexpr std::size_t kKeyBytes = 32;
enum class KeySource : std::uint8_t { secret_service = 1, key_file = 2 };
std::vector<std::uint8_t> seal_with_key(std::span<const std::uint8_t, kKeyBytes> key, KeySource source,
                                        std::span<const std::uint8_t> clear);
std::optional<ClearBytes> open_with_key(std::span<const std::uint8_t, kKeyBytes> key,
                                        std::span<const std::uint8_t> blob);
// Which key a blob names, or nothing when it is not one of ours.
std::optional<KeySource> blob_source(std::span<const std::uint8_t> blob);

}  // namespace zarvel::platform::protect
