#pragma once
// The clips folder and the clip name rule: which names a request or a clip command may reach.
// A clip is a regular file directly inside the clips folder; a name never reaches a subfolder, a
// partly written ".mp4.part" file, or (through a symbolic link) anything outside the folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/files.hpp"

namespace zarvel::clips {

namespace fs = std::filesystem;

// <Videos>/Zarvel Clips; without a Videos folder <runtime folder>/Zarvel Clips, never a shared folder.
// Always a path; not created here.
fs::path clips_folder();

// The name rule alone: 1 to 200 bytes, ends in ".mp4" in any letter case, no '/', '\\', ':' or NUL,
// no leading '.', no "..".
bool is_valid_clip_name(std::string_view name);

// A clip opened for reading.
struct OpenClip {
    files::Fd fd;
    fs::path path;
    std::uint64_t size = 0;
};

// Applies the rule, then opens the name under the clips folder's descriptor: read-only, non-blocking,
// never following a link; anything but a regular file is refused. The folder is looked up each call.
std::optional<OpenClip> open_clip_file(std::string_view name);

// The path of the clip that `name` reaches in the clips folder, or none.
std::optional<fs::path> resolve_clip_file(std::string_view name);

}  // namespace zarvel::clips
