/*
 * Lists the clips folder and routes delete, reveal and open-folder actions through a ClipShell.
 * collect_clip_files walks the folder through a duplicate directory descriptor and passes each
 * name to clip_file_entry, which applies the name rule, does one stat that does not follow links,
 * and probes the MP4 header. The entries are then sorted by modification time and cut to
 * kMaxListedClips. delete_clip and reveal_clip resolve the name with resolve_clip_file first, so
 * the shell is only called for a name that resolves to a path.
 */
#include "desktop/src/clips/clip_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/files_at.hpp"
#include "common/text.hpp"
#include "desktop/src/clips/clip_names.hpp"
#include "desktop/src/clips/mp4_boxes.hpp"

namespace zarvel::clips {

json::Json to_json(const ClipFile& clip) {
    json::Json out = json::Json::object();
    out["name"] = clip.name;
    out["bytes"] = clip.bytes;
    out["modifiedMs"] = clip.modified_ms;
    out["durationMs"] = clip.duration_ms;
    out["width"] = clip.width;
    out["height"] = clip.height;
    return out;
}

// A missing, non-regular or unparsable file gives none, and the list entry then keeps zero
// duration and size. The picture size comes from the first track with a nonzero width, so tracks
// with width 0 are skipped.
std::optional<ClipProbe> probe_clip(const fs::path& path, std::uint64_t size) {
    auto fd = files::open_regular(path, true);
    if (!fd) return std::nullopt;
    auto info = mp4::read_mp4_header(fd->get(), size, mp4::Mp4Detail::header);
    if (!info) return std::nullopt;
    ClipProbe probe;
    probe.duration_ms = mp4::duration_ms(info->movie_duration, info->movie_timescale);
    for (const auto& track : info->tracks) {
        if (track.width == 0) continue;
        probe.width = track.width;
        probe.height = track.height;
        break;
    }
    return probe;
}

namespace {

// The list entry for one name of the folder `dir_fd`, or none. Size and time come from one stat of
// the name itself (a link is not followed, so a link never counts as a clip).
std::optional<ClipFile> clip_file_entry(int dir_fd, const fs::path& folder, const std::string& raw_name) {
    // A name that is not UTF-8 cannot be reached by any clip name, so it is not listed.
    if (!is_valid_utf8(raw_name) || !is_valid_clip_name(raw_name)) return std::nullopt;
    std::string name = raw_name;
    struct stat st {};
    if (::fstatat(dir_fd, raw_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // A negative seconds value is rejected because the uint64 conversion below would wrap it to a
    // huge time.
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    ClipFile clip;
    clip.name = std::move(name);
    clip.bytes = static_cast<std::uint64_t>(st.st_size);
    // For example, 12 s and 345678901 ns give 12000 + 345 = 12345 ms; sub-millisecond parts are
    // dropped.
    clip.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    if (auto probe = probe_clip(folder / raw_name, clip.bytes)) {
        clip.duration_ms = probe->duration_ms;
        clip.width = probe->width;
        clip.height = probe->height;
    }
    return clip;
}

}  // namespace

std::vector<ClipFile> collect_clip_files(const fs::path& folder_in) {
    // An empty argument means the default clips folder.
    const fs::path folder = folder_in.empty() ? clips_folder() : folder_in;
    std::vector<ClipFile> out;
    auto dir_fd = files::open_dir(folder);
    if (!dir_fd) return out;
    // fdopendir takes the descriptor; the listing keeps its own duplicate for the stats.
    const int list_fd = ::fcntl(dir_fd->get(), F_DUPFD_CLOEXEC, 0);
    if (list_fd < 0) return out;
    // When fdopendir fails it has not taken the duplicate, so the duplicate is closed here; dir_fd
    // stays open for the fstatat calls.
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (auto clip = clip_file_entry(dir_fd->get(), folder, entry->d_name)) out.push_back(std::move(*clip));
    }
    ::closedir(dir);
    // The sort comes before the cut, so the entries kept are the newest. Stable sorting keeps
    // readdir order among clips with equal times.
    std::stable_sort(out.begin(), out.end(),
                     [](const ClipFile& a, const ClipFile& b) { return a.modified_ms > b.modified_ms; });
    if (out.size() > kMaxListedClips) out.resize(kMaxListedClips);
    return out;
}

Status delete_clip(const std::string& name, const ClipShell& shell) {
    auto path = resolve_clip_file(name);
    if (!path) return fail("That clip isn't there anymore");
    if (!shell.trash(*path)) return fail("Couldn't delete the clip");
    return {};
}

Status reveal_clip(const std::string& name, const ClipShell& shell) {
    auto path = resolve_clip_file(name);
    if (!path) return fail("That clip isn't there anymore");
    if (Status s = shell.show_item(*path); !s) return fail("Couldn't show the clip: " + s.error());
    return {};
}

Status open_clips_folder(const ClipShell& shell) {
    const fs::path folder = clips_folder();
    std::error_code ec;
    // The folder is created first so that the file manager has something to open; an existing
    // folder is not an error.
    fs::create_directories(folder, ec);
    if (ec) return fail("Couldn't open the clips folder: " + ec.message());
    if (Status s = shell.show_folder(folder); !s) return fail("Couldn't open the clips folder: " + s.error());
    return {};
}

}  // namespace zarvel::clips
