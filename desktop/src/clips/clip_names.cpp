#include "desktop/src/clips/clip_names.hpp"

#include <system_error>

#include "common/files_at.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::clips {

fs::path clips_folder() {
    // Never a folder other users share (such as /tmp): without a Videos folder the user's private runtime
    // folder, and without that a path that cannot be made, so that saving fails instead.
    fs::path base;
    if (auto videos = platform::videos_dir(); videos && !videos->empty())
        base = *videos;
    else if (auto runtime = platform::runtime_dir(); runtime && !runtime->empty())
        base = *runtime;
    else
        base = "/nonexistent";
    return base / "Zarvel Clips";
}

bool is_valid_clip_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    if (!ascii_lower(name).ends_with(".mp4")) return false;
    if (name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return false;
    if (name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    return true;
}

std::optional<OpenClip> open_clip_file(std::string_view name) {
    if (!is_valid_clip_name(name)) return std::nullopt;
    const fs::path folder = clips_folder();
    auto dir = files::open_dir(folder);
    if (!dir) return std::nullopt;
    auto file = files::open_regular_at(dir->get(), name);
    if (!file) return std::nullopt;
    return OpenClip{std::move(file->fd), folder / fs::path(std::string(name)), file->size};
}

std::optional<fs::path> resolve_clip_file(std::string_view name) {
    auto clip = open_clip_file(name);
    if (!clip) return std::nullopt;
    return std::move(clip->path);
}

}  // namespace zarvel::clips
