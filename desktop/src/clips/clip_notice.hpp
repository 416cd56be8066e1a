#pragma once
// The clip notice window: a small click-through window on top in the primary monitor's top-right
// corner that shows one notice of the clip keys for six seconds without taking the focus.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::clips {

inline constexpr const char* kClipNoticeWindow = "zarvel-clip-notice";

struct ClipNotice {
    std::uint64_t id = 0;
    std::string title;
    std::string body;
    std::string tone;
};
json::Json to_json(const ClipNotice& notice);

inline std::atomic<std::uint64_t> clip_notice_counter{0};

// The numbered notice with its title cut to 60 and its body to 120 characters.
ClipNotice make_clip_notice(const std::string& title, const std::string& body, const std::string& tone);

// Shows a notice (any thread; the window work is posted to the main thread, never waited for).
void show_clip_notice(shell::App& app, const std::string& title, const std::string& body, const std::string& tone);

// The notice the page has not fetched yet, taken out; none when there is none.
std::optional<ClipNotice> take_pending_clip_notice();
// Hides the window when id is the latest notice's.
void clip_notice_done(shell::App& app, std::uint64_t id);

}  // namespace zarvel::clips
