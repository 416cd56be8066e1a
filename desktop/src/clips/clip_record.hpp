#pragma once
// Long recording: the running replay engine's samples written into a clip file as they arrive, from
// the newest key frame until the user stops it, the length limit is reached or the engine stops.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "desktop/src/clip_engine/clip_engine.hpp"
#include "desktop/src/clips/clip_save.hpp"

namespace zarvel::clips {

struct RecordedClip {
    fs::path path;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes = 0;
    std::uint32_t width = 0, height = 0;
    bool has_audio = false;
};
using RecordingOutcome = Result<RecordedClip>;
using RecordingCompletion = std::function<void(RecordingOutcome)>;

// The start notice's texts.
std::string recording_stop_hint(const std::optional<struct ClipsConfig>& settings);
std::string recording_limit_text(std::uint32_t seconds);

// Stops a live recording (false) or starts one (true).
Result<bool> toggle_clip_recording(const ClipHost& host, bool from_key);

// With the clip state locked: starts the recording thread zarvel-clip-record.
Status start_recording(clip_engine::ClipEngine& engine, const fs::path& folder, const std::string& name,
                       std::uint32_t limit_seconds, RecordingCompletion completion,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(400));

// Sends zarvel-clip-recording false, then zarvel-clip-saved or zarvel-clip-failed, and the notice of a
// recording the record key started.
void recording_finished(const ClipHost& host, bool from_key, const RecordingOutcome& outcome);

// Milliseconds since the live recording started; none when none is live.
std::optional<std::uint64_t> recording_elapsed_ms(const clip_engine::ClipEngine& engine);
// Asks a live recording to finish; whether there was one.
bool request_recording_stop(const clip_engine::ClipEngine& engine);

}  // namespace zarvel::clips
