#pragma once
// Clip commands, keys and watchdog: turning clips on and off, the status, long recording from the
// front end, the clip-key watcher thread and the watchdog that restarts a failed engine.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/src/clip_engine/clip_engine.hpp"
#include "desktop/src/clips/clip_save.hpp"
#include "desktop/src/clips/clip_settings.hpp"

namespace zarvel::clips {

// The key state of one polling pass: whether a virtual key is down.
class KeySnapshot {
public:
    virtual ~KeySnapshot() = default;
    virtual bool down(std::int32_t vk) = 0;
};
// Where the watcher reads keys: one snapshot per pass.
class KeySource {
public:
    virtual ~KeySource() = default;
    virtual std::unique_ptr<KeySnapshot> snapshot() = 0;
};
// The X server's key map and pointer buttons; none without a display.
std::unique_ptr<KeySource> open_x11_key_source();

// Whether the binding's combination is down: the main key, and Ctrl, Alt and Shift exactly as asked.
bool clip_key_matches(const ClipKey& key, KeySnapshot& keys);

// The engine settings for normalised clip settings on the primary screen.
Result<clip_engine::ClipEngineSettings> clip_engine_settings(const ClipsConfig& settings);
std::uint32_t clip_bitrate(std::uint32_t height, std::uint8_t fps);

// What the clip commands use of the platform; tests put fakes here.
struct ClipPlatform {
    std::function<Result<clip_engine::ClipEngine>(const ClipsConfig&)> start_engine;
    std::function<std::unique_ptr<KeySource>()> keys;
    std::chrono::milliseconds key_poll{25};
    std::chrono::milliseconds watchdog_every{3000};
};
ClipPlatform& clip_platform();
// The real start: the primary monitor, then create_clip_engine.
Result<clip_engine::ClipEngine> start_clip_engine(const ClipsConfig& settings);

json::Json clips_status();
Result<json::Json> configure_clips(const ClipHost& host, const ClipsConfig& config);
Result<json::Json> record_clips(const ClipHost& host, bool start);
void clip_watchdog(const ClipHost& host);

// The exit hook's clip work: stops the engine (and saves a running recording) under the lock.
void stop_clips_on_exit();

}  // namespace zarvel::clips
