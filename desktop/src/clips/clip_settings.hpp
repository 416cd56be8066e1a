#pragma once
// The clip settings as the front end sends them (ClipsConfig with two optional ClipKey bindings),
// their normalisation, and the process-wide clip state behind the clip state lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"
#include "desktop/src/clip_engine/clip_engine.hpp"

namespace zarvel::clips {

struct ClipKey {
    std::int32_t vk = 0;  // Windows virtual-key code of the main key
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    std::string label;
    bool operator==(const ClipKey&) const = default;
};

struct ClipsConfig {
    bool enabled = false;
    std::uint32_t seconds = 0;
    std::uint32_t height = 0;
    std::uint8_t fps = 0;
    bool audio = true;
    std::optional<ClipKey> key;
    std::optional<ClipKey> record_key;
    std::uint32_t max_record_seconds = 300;
};

// Reads the record from a JSON object (unknown keys ignored) or an array of its fields in order
// (common/record.hpp; the fields after fps, and a key's after vk, may be left off its end). The
// error names the field and what it must be.
Result<ClipsConfig> read_clips_config(const json::Json& value);
Result<ClipKey> read_clip_key(const json::Json& value);

// The rules every later use sees: seconds 10..120, height 720/1080/1440, fps 30/60,
// maxRecordSeconds 10..3600, keys with a vk outside 1..254 dropped.
ClipsConfig normalize_clips_config(ClipsConfig config);

// Whether two settings differ in what the engine captures (enabled, seconds, height, fps, audio).
bool capture_settings_differ(const ClipsConfig& a, const ClipsConfig& b);

struct ClipState {
    std::optional<clip_engine::ClipEngine> engine;
    std::optional<ClipsConfig> settings;  // normalised
    std::uint32_t restarts = 0;
};

// The clip state lock: the one ClipState, created empty on first use.
Poisonable<ClipState>& clip_state();

// For the command layer (found by argument-dependent look-up).
Result<ClipsConfig> read_record(const json::Json& value, std::type_identity<ClipsConfig>);

}  // namespace zarvel::clips
