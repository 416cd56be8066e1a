#pragma once
// Share source ids ("screen:<n>", "window:<n>"), their check against the live screens and windows,
// and the list of sources the front end's picker shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::screen_capture {

enum class ShareKind { screen, window };

struct SelectedShareSource {
    ShareKind kind = ShareKind::screen;
    std::uint64_t handle = 0;  // the monitor id or the window id
};

struct ShareSource {
    std::string id;
    std::string kind;
    std::string title;
    std::string app_name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string thumbnail_data_url;
};

// The number of an id: the text after its last ':' as an unsigned 32-bit decimal with an optional '+'.
Result<std::uint32_t> parse_share_source_u32(std::string_view id);
Result<SelectedShareSource> parse_share_source_id(std::string_view id, std::string_view kind);
Result<std::vector<ShareSource>> list_share_sources();
std::string share_sources_to_json(const std::vector<ShareSource>& sources);

// What the listing decides for one window (kept apart from the display for tests).
struct WindowFacts {
    std::uint64_t handle = 0;
    bool minimised_known = true;
    bool minimised = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string title;
    std::string app_name;
};
// Windows bottom-most first; keeps the top-most 64 examined and the output order.
std::vector<ShareSource> select_share_windows(const std::vector<WindowFacts>& windows);

}  // namespace zarvel::screen_capture
