#pragma once
// The clip file writer: one MP4 file (an H.264 video track and, when there is sound, an AAC track)
// written under its part name ("<name>.mp4.part") and moved to its ".mp4" name only when complete.
//
// Layout: file type box (isom, 512, isom iso2 avc1 mp41), one media data box with the samples in the
// order they are written (a 64-bit size, patched at the end), then the movie box (time scale 1000)
// with its sample tables: video at 90 kHz with its sync samples, audio at its sample rate with 1024
// ticks per frame; no composition offsets, no edit lists; 64-bit chunk offsets past 4 GiB.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace zarvel::clips {

namespace fs = std::filesystem;

// The caller's words for a failed write ("Couldn't write the clip: ") and a failed final move
// ("Couldn't save the clip: "); the system's reason follows them.
struct ClipWording {
    std::string write;
    std::string save;
};
ClipWording save_wording();       // a saved clip
ClipWording recording_wording();  // a long recording

// final.mp4 → final.mp4.part
fs::path part_path_for(const fs::path& final_path);

// Moves a finished part file to a final name that must not exist yet (never replacing a clip).
using MoveFn = std::function<Status(const fs::path& from, const fs::path& to)>;
Status move_no_replace(const fs::path& from, const fs::path& to);

struct Committed {
    fs::path path;           // the final path (the next free "(n)" name when the chosen one was taken)
    std::uint64_t bytes = 0;  // 0 when its size can't be read
};

class ClipFileWriter {
public:
    // Creates the part file (exclusively: an existing part file is never reused), writes the file
    // type box, opens the media data box and adds the video track.
    static Result<ClipFileWriter> create(const fs::path& final_path, std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                                         ClipWording wording);
    ClipFileWriter(ClipFileWriter&&) noexcept;
    ClipFileWriter& operator=(ClipFileWriter&&) noexcept;
    // A writer dropped before its commit deletes its part file.
    ~ClipFileWriter();

    Status add_audio_track(std::uint32_t sample_rate);
    Status write_video_sample(std::uint64_t start, std::uint32_t duration, bool sync,
                              std::span<const std::uint8_t> bytes);
    // Frame j of the audio track: starts at j × 1024, lasts 1024. Frames come in order.
    Status write_audio_frame(std::uint64_t j, std::span<const std::uint8_t> bytes);
    // Writes the movie box, fixes the media data size, flushes, syncs and closes the file.
    Status finish();
    // Moves the part file to the final path: up to 26 attempts, `delay` apart. The complete part file
    // stays when every attempt fails.
    Result<Committed> commit(std::chrono::milliseconds delay = std::chrono::milliseconds(200),
                             const MoveFn& move = move_no_replace);
    // Deletes the part file (a failure to delete is ignored).
    void discard();

    bool has_audio_track() const;
    const fs::path& final_path() const;
    const fs::path& part_path() const;

    struct State;

private:
    explicit ClipFileWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The video timing rule: the tick (90 kHz) at which a sample captured at `micros` starts, counted
// from `start` (earlier samples start at 0).
std::uint64_t video_tick(std::int64_t micros, std::int64_t start);
// The sample's duration up to the next start tick; at least 1.
std::uint32_t video_duration(std::uint64_t tick, std::uint64_t next_tick);

// The AVC decoder configuration record for one SPS and one PPS (4-byte NAL lengths).
std::vector<std::uint8_t> avc_configuration(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
// The AudioSpecificConfig of AAC-LC stereo at this rate (frequency index 4 for 44100, else 3).
std::vector<std::uint8_t> aac_audio_config(std::uint32_t sample_rate);

}  // namespace zarvel::clips
