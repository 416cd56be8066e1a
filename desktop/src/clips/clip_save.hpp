#pragma once
// Saving a clip: the replay ring's last seconds into one MP4 file in the clips folder, the clip file
// names, and the events that announce a saved or failed clip.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/src/clip_engine/clip_engine.hpp"

namespace zarvel::clips {

namespace fs = std::filesystem;

// True while a save runs.
inline std::atomic<bool> clip_saving{false};

// What a save or a long recording reports to the front end.
struct ClipSaved {
    std::string path;
    std::string name;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_audio = false;
    bool from_key = false;
};
json::Json to_json(const ClipSaved& saved);
ClipSaved clip_saved_from(const fs::path& path, std::uint64_t duration_ms, std::uint64_t bytes, std::uint32_t width,
                          std::uint32_t height, bool has_audio, bool from_key);

// Where a save's outcome goes: events to every page, and the clip notice.
struct ClipHost {
    std::function<void(const std::string& event, const json::Json& payload)> emit;
    std::function<void(const std::string& title, const std::string& body, const std::string& tone)> notice;
};
void emit_clip_saved(const ClipHost& host, const ClipSaved& saved);
void emit_clip_failed(const ClipHost& host, const std::string& error);

// --- names ---------------------------------------------------------------------------------------

// A window title made into a clip name prefix: no characters a file name can't hold, single spaces,
// at most 48 characters (and 160 bytes, cut on a character boundary), no leading dot, no "..", no
// trailing dots or spaces; "Clip" when nothing is left.
std::string clean_clip_name(std::string_view text);
// "YYYY-MM-DD HH-MM-SS" of a local time.
std::string clip_time_text(const std::tm& local);
// folder/"<prefix> <time>.mp4", or "<prefix> <time> (n).mp4" from n = 2 while the name, or its part
// file, exists.
fs::path unique_clip_path(const fs::path& folder, std::string_view prefix, const std::tm& local);
fs::path unique_clip_path(const fs::path& folder, std::string_view prefix);

// The title of the window in front, and whether it belongs to this program; none without one.
struct ForegroundWindow {
    std::string title;
    bool own = false;
};
using ForegroundFn = std::optional<ForegroundWindow> (*)();
std::optional<ForegroundWindow> x11_foreground_window();
std::string clip_name_prefix(ForegroundFn foreground = &x11_foreground_window);

// --- the save ------------------------------------------------------------------------------------

struct SavedClip {
    fs::path path;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes = 0;
    std::uint32_t width = 0, height = 0;
    bool has_audio = false;
};

// The PCM timeline of a save: `total` frames of silence with the blocks laid on it (blocks within
// 30 ms of where the previous one ended continue it).
std::vector<std::int16_t> pcm_timeline(std::span<const clip_engine::ClipAudioBlock> blocks, std::int64_t start,
                                       std::int64_t end, std::uint32_t sample_rate);

// Writes the engine's ring into a new clip file in `folder`.
Result<SavedClip> write_clip(const clip_engine::ClipEngine& engine, const fs::path& folder, std::string_view prefix);

// The whole save: refuses a second save while one runs, writes the clip under the clip state lock,
// then sends zarvel-clip-saved or zarvel-clip-failed and, for a key save, a notice.
Result<ClipSaved> save_clip(const ClipHost& host, bool from_key);

// "30 s", "1:05": a duration rounded to whole seconds.
std::string clip_duration_text(std::uint64_t duration_ms);

}  // namespace zarvel::clips
