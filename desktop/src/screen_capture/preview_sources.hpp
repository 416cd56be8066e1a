#pragma once
// Preview sources and their grants.
//
// The local share preview and a room's publish capture either the generated test pattern ("fixture")
// or one top-level window of another program. The page never handles window ids: a listing hands out
// a fresh random grant id per eligible window, valid for 60 seconds and for one resolution; resolving
// it gives the window back after checking that the same process still owns it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"

namespace zarvel::media_preview {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxPreviewSources = 64;
inline constexpr std::chrono::seconds kGrantLifetime{60};

// One grantable window as it was when listed.
struct PreviewSourceGrant {
    std::string title;
    std::uint64_t window = 0;
    std::uint32_t process_id = 0;  // never 0
    Clock::time_point expiry;
};

// The test pattern, or a granted window with the process id recorded in its grant.
struct PreviewSource {
    bool test_pattern = true;
    std::uint64_t window = 0;
    std::uint32_t process_id = 0;
};

// A window's outer rectangle, edges in screen coordinates.
struct WindowRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// What the listing and the resolution ask of the window system. Every query of a window that is gone
// answers as for an unusable window (not visible, pid 0, no title, no rectangle).
class PreviewWindows {
public:
    virtual ~PreviewWindows() = default;
    // The top-level windows, top-most first.
    virtual std::vector<std::uint64_t> top_level_windows() = 0;
    virtual bool visible(std::uint64_t window) = 0;
    virtual bool iconic(std::uint64_t window) = 0;
    // The process that owns the window as the display server knows it; 0 when unknown or gone.
    virtual std::uint32_t process_id(std::uint64_t window) = 0;
    // The title as UTF-8; nothing when it cannot be read.
    virtual std::optional<std::string> title(std::uint64_t window) = 0;
    virtual std::optional<WindowRect> rect(std::uint64_t window) = 0;
};

// The session's windows (X11).
std::shared_ptr<PreviewWindows> system_preview_windows();

// Grant id -> grant. Holds only the latest listing's grants.
using GrantTable = std::map<std::string, PreviewSourceGrant>;

// The parts of the preview record that listing and resolution use.
struct GrantContext {
    Poisonable<GrantTable>* grants = nullptr;
    PreviewWindows* windows = nullptr;
    std::function<Clock::time_point()> now;
    std::uint32_t own_pid = 0;
    // Whether the media runtime folder can be made ready (its handles are released at once).
    std::function<bool()> runtime_available;
};

// The title's length in UTF-16 units.
std::size_t utf16_length(std::string_view utf8);

// The window filter: appends at most one candidate for the window; false once 64 are listed (the
// enumeration stops there).
bool enum_preview_window(PreviewWindows& windows, std::uint64_t window, std::vector<PreviewSourceGrant>& out,
                         std::uint32_t own_pid, Clock::time_point now);

// The source list {available, maxSeconds, scope, sources}: every earlier grant is dropped and each
// listed window granted anew.
Result<json::Json> list_preview_sources(const GrantContext& context);

// "fixture" gives the test pattern; any other id uses up its grant whatever the outcome.
// `poisoned_sentence` is what a poisoned grant table answers ("Source grants" for a room's publish,
// "Preview sources" for the preview start).
Result<PreviewSource> resolve_preview_source(const GrantContext& context, std::string_view source_id,
                                             std::string_view poisoned_sentence = "Source grants");

}  // namespace zarvel::media_preview
