#pragma once
// The clip library: listing the clips folder, moving a clip to the trash, showing a clip or the
// folder in the file manager. Only names that pass the clip name rule are reached.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace zarvel::clips {

namespace fs = std::filesystem;

// One entry of the list.
struct ClipFile {
    std::string name;
    std::uint64_t bytes = 0;
    std::uint64_t modified_ms = 0;
    std::uint64_t duration_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
json::Json to_json(const ClipFile& clip);

// At most this many entries are listed, newest first.
inline constexpr std::size_t kMaxListedClips = 200;

struct ClipProbe {
    std::uint64_t duration_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Duration and picture size read from a clip's header (size: the file's size), or none.
std::optional<ClipProbe> probe_clip(const fs::path& path, std::uint64_t size);

// The clips of `folder` (the clips folder when empty): newest first, at most 200; an empty list when
// the folder cannot be listed.
std::vector<ClipFile> collect_clip_files(const fs::path& folder = {});

// How the file manager and the trash are reached; tests record the calls.
struct ClipShell {
    // Moves the file to the desktop's trash.
    Status (*trash)(const fs::path& file);
    // Shows the file selected in its folder / opens the folder, in the file manager.
    Status (*show_item)(const fs::path& file);
    Status (*show_folder)(const fs::path& folder);
};
// The trash through GIO; the file manager over org.freedesktop.FileManager1, else the desktop's
// default handler for the folder (xdg-open with the folder as its one argument).
const ClipShell& desktop_clip_shell();

Status delete_clip(const std::string& name, const ClipShell& shell = desktop_clip_shell());
Status reveal_clip(const std::string& name, const ClipShell& shell = desktop_clip_shell());
Status open_clips_folder(const ClipShell& shell = desktop_clip_shell());

}  // namespace zarvel::clips
