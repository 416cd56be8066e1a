#pragma once
// Process-wide generation counters of the background key pollers. A poller keeps the value the
// counter had when it started and ends within one poll step once the counter differs; the command
// that restarts a poller, and the exit hook, add 1. Never reset.
#include <atomic>
#include <cstdint>

namespace zarvel {

// Push-to-talk key polling (zarvel-ptt).
inline std::atomic<std::uint64_t> ptt_poller_generation{0};
// Mute and deafen key polling (zarvel-toggle-keys).
inline std::atomic<std::uint64_t> toggle_keys_poller_generation{0};
// Clip save and record keys (zarvel-clips-watch).
inline std::atomic<std::uint64_t> clip_keys_poller_generation{0};

}  // namespace zarvel
