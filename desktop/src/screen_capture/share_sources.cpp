/*
 * Lists the screens and windows that can be shared, and checks a chosen id against what is live
 * now. list_share_sources gives monitors first, then windows that pass both share_windows (not
 * this process's own, not desktop or untitled tool windows, nonzero frame) and
 * select_share_windows (among the top 64, shown, at least 160x120, titled, not a listed overlay).
 * parse_share_source_id reads the id's number, matches its prefix to the kind and requires a
 * monitor or offered window with that number. share_sources_to_json writes the list as a JSON
 * array.
 */
#include "desktop/src/screen_capture/share_sources.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/json.hpp"
#include "platform/windows.hpp"

namespace zarvel::screen_capture {

namespace pw = platform::windows;

namespace {

// Strips the six ASCII whitespace characters from both ends; an empty or all-whitespace view gives
// an empty one.
std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Only ASCII A to Z are lowered; every other byte, UTF-8 included, passes through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The session's own windows and the desktop's furniture are never offered.
bool left_out(pw::WindowId w) {
    // An unreadable owner pid does not exclude a window, and one whose types cannot be read is
    // kept; tool-type windows are dropped only when their title is missing or blank.
    if (auto pid = pw::owner_pid(w); pid && *pid == static_cast<std::uint32_t>(getpid())) return true;
    auto types = pw::window_types(w);
    if (!types) return false;
    auto has = [&](std::string_view t) { return std::find(types->begin(), types->end(), t) != types->end(); };
    if (has("_NET_WM_WINDOW_TYPE_DESKTOP")) return true;
    for (const char* tool : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                             "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_WINDOW_TYPE_NOTIFICATION"})
        if (has(tool)) {
            auto title = pw::title(w);
            return !title || trim(*title).empty();
        }
    return false;
}

// A listing error is passed on as it is; a window whose frame bounds cannot be read or have a zero
// side is dropped.
Result<std::vector<pw::WindowId>> share_windows() {
    auto list = pw::list_windows();
    if (!list) return list;
    std::vector<pw::WindowId> out;
    for (auto w : *list) {
        if (left_out(w)) continue;
        auto bounds = pw::frame_bounds(w);
        if (!bounds || bounds->width == 0 || bounds->height == 0) continue;
        out.push_back(w);
    }
    return out;
}

}  // namespace

// Any prefix before the last ':' is ignored here and one leading '+' is skipped. The 64-bit value
// is checked after every digit, so 'screen:4294967296' fails while 'window:+42' gives 42 and
// 'screen:007' gives 7.
Result<std::uint32_t> parse_share_source_u32(std::string_view id) {
    const auto colon = id.rfind(':');
    std::string_view n = colon == std::string_view::npos ? id : id.substr(colon + 1);
    if (!n.empty() && n.front() == '+') n.remove_prefix(1);
    if (n.empty()) return fail("Invalid Zarvel share source id");
    std::uint64_t value = 0;
    for (char c : n) {
        if (c < '0' || c > '9') return fail("Invalid Zarvel share source id");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return fail("Invalid Zarvel share source id");
    }
    return static_cast<std::uint32_t>(value);
}

// The number is parsed before the kind is checked, so a malformed id reports the invalid-id
// message even with an unsupported kind.
Result<SelectedShareSource> parse_share_source_id(std::string_view id, std::string_view kind) {
    auto number = parse_share_source_u32(id);
    if (!number) return fail(std::move(number.error()));
    if (kind != "screen" && kind != "window") return fail("Unsupported Zarvel share source");
    const bool window = kind == "window";
    // The prefix must match kind exactly: 'window:5' with kind 'screen' fails even if monitor 5
    // exists.
    if (!id.starts_with(window ? "window:" : "screen:"))
        return fail(window ? "Zarvel share source does not match selected window"
                           : "Zarvel share source does not match selected screen");
    if (window) {
        auto list = share_windows();
        if (!list) return fail("Unable to list windows: " + list.error());
        // Only windows share_windows offers now can match, compared through the low 32 bits of
        // each handle.
        for (auto w : *list)
            if (static_cast<std::uint32_t>(w) == *number) return SelectedShareSource{ShareKind::window, w};
        return fail("Selected window is no longer available");
    }
    auto monitors = pw::list_monitors();
    if (!monitors) return fail("Unable to list screens: " + monitors.error());
    for (const auto& m : *monitors)
        if (m.id == *number) return SelectedShareSource{ShareKind::screen, m.id};
    return fail("Selected screen is no longer available");
}

std::vector<ShareSource> select_share_windows(const std::vector<WindowFacts>& windows) {
    // Only the last 64 entries are examined: from 100 windows, indices 36 to 99.
    const std::size_t first = windows.size() > 64 ? windows.size() - 64 : 0;
    std::vector<ShareSource> out;
    static constexpr std::string_view kHidden[] = {"nvidia geforce overlay", "geforce overlay", "nvidia share",
                                                   "windows input experience", "program manager"};
    for (std::size_t i = first; i < windows.size(); ++i) {
        const auto& w = windows[i];
        // A window whose minimised state is unknown is dropped like a minimised one.
        if (!w.minimised_known || w.minimised) continue;
        if (w.width < 160 || w.height < 120) continue;
        if (trim(w.title).empty() && trim(w.app_name).empty()) continue;
        // Title and app name are lowered and joined with a space, so a hidden phrase is found as a
        // substring of either, and any title containing 'program manager' is hidden.
        const std::string haystack = ascii_lower(w.title) + " " + ascii_lower(w.app_name);
        if (std::any_of(std::begin(kHidden), std::end(kHidden),
                        [&](std::string_view h) { return haystack.find(h) != std::string::npos; }))
            continue;
        ShareSource s;
        // The id carries the handle's low 32 bits, the same truncation parse_share_source_id
        // compares.
        s.id = "window:" + std::to_string(static_cast<std::uint32_t>(w.handle));
        s.kind = "window";
        // A blank title falls back to the app name, and a blank app name to 'Application'.
        s.title = trim(w.title).empty() ? w.app_name : w.title;
        s.app_name = trim(w.app_name).empty() ? std::string("Application") : w.app_name;
        s.width = w.width;
        s.height = w.height;
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<ShareSource>> list_share_sources() {
    auto monitors = pw::list_monitors();
    if (!monitors) return fail("Unable to list screens: " + monitors.error());
    std::vector<ShareSource> out;
    std::size_t i = 0;
    for (const auto& m : *monitors) {
        ++i;
        ShareSource s;
        s.id = "screen:" + std::to_string(m.id);
        s.kind = "screen";
        // The title prefers the monitor name, then its output name, then 'Display n' with n its
        // 1-based position in the list.
        s.title = !m.name.empty() ? m.name : !m.output_name.empty() ? m.output_name : "Display " + std::to_string(i);
        s.app_name = m.primary ? "Primary screen" : "Screen";
        s.width = m.bounds.width;
        s.height = m.bounds.height;
        // The mode's size replaces the bounds only for a monitor with an output name and a mode
        // whose width and height are both nonzero.
        if (!m.output_name.empty() && m.mode && m.mode->width && m.mode->height) {
            s.width = m.mode->width;
            s.height = m.mode->height;
        }
        out.push_back(std::move(s));
    }
    auto windows = share_windows();
    // A failed window listing fails the whole call, even though the screens were found.
    if (!windows) return fail("Unable to list windows: " + windows.error());
    std::vector<WindowFacts> facts;
    for (auto w : *windows) {
        WindowFacts f;
        f.handle = w;
        auto minimised = pw::is_minimised(w);
        // Unknown minimised state becomes minimised_known false, which select_share_windows drops;
        // unreadable bounds leave 0 by 0, which its size check drops.
        f.minimised_known = minimised.has_value();
        f.minimised = minimised.value_or(false);
        if (auto b = pw::frame_bounds(w)) {
            f.width = b->width;
            f.height = b->height;
        }
        f.title = pw::title(w).value_or("");
        f.app_name = pw::application_name(w).value_or("");
        facts.push_back(std::move(f));
    }
    for (auto& s : select_share_windows(facts)) out.push_back(std::move(s));
    return out;
}

// Strings go through json::dump for quoting and escaping and numbers through std::to_string. A
// comma comes before every object after the first, detected by the text being longer than '['; an
// empty list gives '[]'.
std::string share_sources_to_json(const std::vector<ShareSource>& sources) {
    std::string out = "[";
    for (const auto& s : sources) {
        if (out.size() > 1) out += ',';
        json::Json id = s.id, kind = s.kind, title = s.title, app = s.app_name, thumb = s.thumbnail_data_url;
        out += "{\"id\":" + json::dump(id) + ",\"kind\":" + json::dump(kind) + ",\"title\":" + json::dump(title) +
               ",\"appName\":" + json::dump(app) + ",\"width\":" + std::to_string(s.width) +
               ",\"height\":" + std::to_string(s.height) + ",\"thumbnailDataUrl\":" + json::dump(thumb) + "}";
    }
    return out + "]";
}

}  // namespace zarvel::screen_capture
