#pragma once
// The shared overlay section the in-game Vulkan layer reads: the voice state, a HUD bitmap and a
// heartbeat. This program only writes it; the layer, in the game's process, only reads it.
//
// Layout (every header word a little-endian u32): magic "ZAR4", inVoice, voiceCount, speaking,
// inCall, pingMs, teamUnread, hud_sequence, hud_width, hud_height, hud_visible, hud_flag, dirty_x,
// dirty_y, dirty_width, dirty_height, write_counter, heartbeat; then 1024 rows of 4096 bytes of pixels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace zarvel::overlay {

inline constexpr std::size_t kHeaderBytes = 72;
inline constexpr std::size_t kRowStride = 4096;
inline constexpr std::uint32_t kMaxHudSide = 1024;
inline constexpr std::size_t kSectionBytes = kHeaderBytes + kRowStride * kMaxHudSide;  // 4,194,376
inline constexpr std::uint32_t kMagic = 0x5A415234;  // 'Z' 'A' 'R' '4', Z the most significant byte

// Header words by index.
enum Word : std::size_t {
    magic, in_voice, voice_count, speaking, in_call, ping_ms, team_unread, hud_sequence, hud_width, hud_height,
    hud_visible, hud_flag, dirty_x, dirty_y, dirty_width, dirty_height, write_counter, heartbeat
};

// The section's name: per user, so that no other account can take it ("/zarvel_overlay_state_v4-<uid>").
std::string overlay_section_name();
// Names the section before its first use (tests give each run a name of its own).
void use_overlay_section_name(std::string name);

// Opens and maps a section of that name (created exclusively 0600, or an existing one only when it is
// this user's, 0600 and of full size); none otherwise. ensure_overlay_shared_state keeps the first.
std::optional<std::uint8_t*> map_overlay_section(const std::string& name);

// The section's base, mapped once per process (the heartbeat starts with it); none when it cannot
// be had: then the next call tries again.
std::optional<std::uint8_t*> ensure_overlay_shared_state();

struct VoiceState {
    bool in_voice = false;
    std::uint32_t voice_count = 0;
    std::uint32_t speaking = 0;
    bool in_call = false;
    std::uint32_t ping_ms = 0;
    std::uint32_t team_unread = 0;
};
// Stores the voice state and then the magic; nothing when the section is unavailable.
void push_overlay_state(const VoiceState& state);

// Writes one HUD frame (only the changed rectangle of a frame of the same size).
Status write_overlay_hud(std::uint32_t width, std::uint32_t height, bool visible, bool flag,
                         std::span<const std::uint8_t> pixels);
// The raw body of the push command: a 16-byte head (width, height, visible, flag) and the pixels.
Status push_overlay_hud(std::span<const std::uint8_t> body);

}  // namespace zarvel::overlay
