/*
 * Shapes the tray's view of the app. It clamps incoming state, decides when the tray must change,
 * builds the tooltip text and maps action names to kinds. It also holds a process-wide
 * notifications-paused flag that notifications_paused reads and toggle_notifications_paused flips
 * atomically.
 */
#include "desktop/src/desktop_tray/desktop_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "common/text.hpp"

namespace zarvel::desktop_tray {

namespace {

// Atomic, so reads and toggles need no lock.
std::atomic<bool> g_paused{false};

struct VoiceLabel {
    std::string_view voice;
    std::string_view label;  // empty: no label
};

// Each voice appears once, so a tooltip gets at most one voice label.
constexpr std::array<VoiceLabel, 5> kVoices = {{
    {"idle", ""},
    {"muted", "Microphone muted"},
    {"speaking", "You\u2019re speaking"},
    {"deafened", "Audio deafened"},
    {"connected", "Voice connected"},
}};

constexpr std::string_view kSeparator = " \u00b7 ";

}  // namespace

DesktopState default_desktop_state() {
    return DesktopState{};
}

bool valid_voice(std::string_view voice) {
    return std::any_of(kVoices.begin(), kVoices.end(), [&](const VoiceLabel& v) { return v.voice == voice; });
}

// Counts are clipped to kCountCap, and the version is cut by code points so no multibyte character
// is split. The paused argument overrides whatever the caller sent.
DesktopState capped_state(DesktopState next, bool paused) {
    next.unread = std::min(next.unread, kCountCap);
    next.notifications = std::min(next.notifications, kCountCap);
    next.version = cut_code_points(next.version, kVersionCap);
    next.paused = paused;
    return next;
}

// version and paused are ignored, so a change to only those does not count as a tray change.
bool tray_changed(const DesktopState& stored, const DesktopState& next) {
    return stored.voice != next.voice || stored.unread != next.unread || stored.notifications != next.notifications;
}

std::uint32_t unread_items(const DesktopState& state) {
    return state.unread + state.notifications;
}

// For voice "muted" with unread 2 and notifications 1, this gives "Zarvel · Microphone muted · 3
// unread items". An idle state with no items gives just "Zarvel".
std::string tray_tooltip(const DesktopState& state) {
    std::string out = "Zarvel";
    for (const auto& v : kVoices) {
        if (v.voice == state.voice && !v.label.empty()) {
            out += kSeparator;
            out += v.label;
        }
    }
    if (const std::uint32_t n = unread_items(state); n > 0) {
        out += kSeparator;
        out += std::to_string(n);
        out += " unread items";
    }
    return out;
}

DesktopAction desktop_action_kind(std::string_view action) {
    static constexpr std::array<std::pair<std::string_view, DesktopAction>, 12> kActions = {{
        {"open", DesktopAction::open},
        {"hide", DesktopAction::hide},
        {"quit", DesktopAction::quit},
        {"dismiss", DesktopAction::dismiss},
        {"updates", DesktopAction::show_and_forward},
        {"messages", DesktopAction::show_and_forward},
        {"settings", DesktopAction::show_and_forward},
        {"matchmaking", DesktopAction::show_and_forward},
        {"toggle-mute", DesktopAction::forward},
        {"toggle-deafen", DesktopAction::forward},
        {"pause-notifications", DesktopAction::pause_notifications},
        {"", DesktopAction::unknown},
    }};
    // The empty-named entry is skipped by the name check, so an empty action reaches the unknown
    // fallback.
    for (const auto& [name, kind] : kActions)
        if (!name.empty() && name == action) return kind;
    return DesktopAction::unknown;
}

bool notifications_paused() {
    return g_paused.load();
}

bool toggle_notifications_paused() {
    bool was = g_paused.load();
    // On failure, was is reloaded with the current value, so each toggle flips the latest value,
    // and two concurrent toggles each flip once. The return value is the new paused state.
    while (!g_paused.compare_exchange_weak(was, !was)) {
    }
    return !was;
}

}  // namespace zarvel::desktop_tray
