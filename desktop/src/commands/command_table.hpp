#pragma once
// The 86 commands of zarvel-desktop, declared once. The dispatcher's name index, the argument
// decoding, the window guards, the run modes and the command list of the isolation page are all
// generated from this table; nothing else lists command names (apart from not_available.cpp, which
// lists the rows whose area is not built yet).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarvel::commands {

// Where an argument comes from and what it accepts.
enum class Arg : std::uint8_t {
    window,      // the calling window (label and application)
    app,         // the application handle
    tray_state,  // the shell's managed tray state
    string,      // JSON string
    boolean,     // true or false
    opt_bool,    // missing or null = not given; else true or false
    opt_string,  // missing or null = not given; else a string
    u64,         // JSON integer 0 ..= 18446744073709551615
    u32,         // JSON integer 0 ..= 4294967295
    i32,         // JSON integer -2147483648 ..= 2147483647
    opt_f32,     // missing or null = not given; else any number, as a 32-bit float
    opt_json,    // missing or null = not given; else any value unchanged
    record,      // an object with the record's fields, or an array of them in declaration order
    list,        // an array of elements
    raw_body,    // the payload itself (raw bytes, or the JSON payload for the body to refuse)
};

// How a command runs.
enum class Mode : std::uint8_t {
    main_thread,    // at once, on the thread that delivered the call
    task,           // as a task on the asynchronous runtime
    task_blocking,  // as a task that hands its work to the blocking pool
};

// Which windows may call; the others get the guard's sentence (after the arguments were taken).
enum class Guard : std::uint8_t { none, account, preview, desktop_main, desktop_main_or_tray, popout, frame };

// The JSON shape of a successful answer.
enum class ReplyKind : std::uint8_t { null, json, boolean, integer, string, record, list, raw };

struct ArgSpec {
    Arg kind = Arg::window;
    std::string_view key;  // camelCase key in the payload; empty for window, app, tray state, raw body
};

inline constexpr std::size_t kMaxArgs = 6;

struct CommandRow {
    std::string_view name;
    Guard guard = Guard::none;
    Mode mode = Mode::main_thread;
    ReplyKind reply = ReplyKind::null;
    std::string_view area;  // the folder under desktop/src that binds the row ("commands": the layer itself)
    std::array<ArgSpec, kMaxArgs> args{};
    std::size_t argc = 0;
};

namespace table_detail {

constexpr ArgSpec window{Arg::window, {}};
constexpr ArgSpec app{Arg::app, {}};
constexpr ArgSpec tray{Arg::tray_state, {}};
constexpr ArgSpec raw{Arg::raw_body, {}};
constexpr ArgSpec str(std::string_view k) {
    return {Arg::string, k};
}
constexpr ArgSpec boolean(std::string_view k) {
    return {Arg::boolean, k};
}
constexpr ArgSpec opt_bool(std::string_view k) {
    return {Arg::opt_bool, k};
}
constexpr ArgSpec opt_str(std::string_view k) {
    return {Arg::opt_string, k};
}
constexpr ArgSpec u64(std::string_view k) {
    return {Arg::u64, k};
}
constexpr ArgSpec u32(std::string_view k) {
    return {Arg::u32, k};
}
constexpr ArgSpec i32(std::string_view k) {
    return {Arg::i32, k};
}
constexpr ArgSpec opt_f32(std::string_view k) {
    return {Arg::opt_f32, k};
}
constexpr ArgSpec opt_json(std::string_view k) {
    return {Arg::opt_json, k};
}
constexpr ArgSpec record(std::string_view k) {
    return {Arg::record, k};
}
constexpr ArgSpec list(std::string_view k) {
    return {Arg::list, k};
}

template <class... A>
constexpr CommandRow row(std::string_view name, Guard guard, Mode mode, ReplyKind reply,
                         std::string_view area, A... args) {
    static_assert(sizeof...(A) <= kMaxArgs);
    return CommandRow{name, guard, mode, reply, area, {args...}, sizeof...(A)};
}

constexpr auto M = Mode::main_thread;
constexpr auto T = Mode::task;
constexpr auto B = Mode::task_blocking;
constexpr auto none = Guard::none;
constexpr auto account = Guard::account;

}  // namespace table_detail

// The rows, sorted by owning area (backend client, media rooms, native RTC, screen capture, clips,
// detection, overlay and tray, then the shell's own) and then by name.
inline constexpr auto kCommands = [] {
    using namespace table_detail;
    using R = ReplyKind;
    return std::array{
        // Backend client.
        row("zarvel_api_request", account, T, R::json, "api", window, record("request")),
        row("zarvel_auth_request", account, T, R::json, "api", window, record("request")),
        row("zarvel_cancel_oauth", none, M, R::null, "oauth"),
        row("zarvel_clear_session", account, M, R::null, "api", window),
        row("zarvel_clock_offset", account, M, R::integer, "api", window),
        row("zarvel_core_origin", account, M, R::string, "api", window),
        row("zarvel_e2ee_forget", account, M, R::null, "api", window, str("userId")),
        row("zarvel_e2ee_storage_key", account, M, R::json, "api", window, str("userId"), opt_str("fresh")),
        row("zarvel_get_session", account, M, R::json, "api", window),
        row("zarvel_open_ics", none, T, R::null, "oauth", str("content"), str("name")),
        row("zarvel_realtime_close", account, M, R::null, "realtime", window, str("connectionId")),
        row("zarvel_realtime_connect", account, T, R::null, "realtime", window, str("connectionId")),
        row("zarvel_realtime_send", account, M, R::boolean, "realtime", window, str("connectionId"),
            str("message")),
        row("zarvel_start_microsoft_login", none, T, R::null, "oauth", str("url")),
        row("zarvel_start_oauth", none, B, R::null, "oauth", str("url")),
        row("zarvel_update_session_profile", account, M, R::record, "api", window, str("handle"),
            str("displayName"), str("expectedUserId")),
        // Media rooms.
        row("zarvel_call_runtime_status", none, M, R::record, "media_room"),
        row("zarvel_media_core_status", none, M, R::record, "media_room"),
        row("zarvel_media_devices", none, B, R::record, "media_devices"),
        row("zarvel_media_room_control", account, B, R::json, "media_room", window, str("sessionId"),
            record("command")),
        row("zarvel_media_room_join", account, B, R::json, "media_room", window, opt_str("kind"),
            opt_str("communityId"), opt_str("channelId"), opt_str("roomId")),
        row("zarvel_media_runtime_profile", none, M, R::record, "media_room"),
        // Native RTC transports.
        row("zarvel_native_rtc_add_ice_candidate", none, T, R::null, "native_webrtc", str("transportId"),
            record("candidate")),
        row("zarvel_native_rtc_close", none, T, R::null, "native_webrtc", str("transportId")),
        row("zarvel_native_rtc_create_answer", none, T, R::record, "native_webrtc", record("request")),
        row("zarvel_native_rtc_create_offer", none, T, R::record, "native_webrtc", record("request")),
        row("zarvel_native_rtc_drain_ice", none, M, R::list, "native_webrtc", str("transportId")),
        row("zarvel_native_rtc_set_audio_muted", none, M, R::null, "native_webrtc", str("transportId"),
            boolean("muted")),
        row("zarvel_native_rtc_set_audio_tuning", none, M, R::null, "native_webrtc", str("transportId"),
            opt_f32("gain"), opt_f32("sensitivityDb"), opt_bool("autoSensitivity"),
            opt_bool("noiseSuppression")),
        row("zarvel_native_rtc_set_remote_description", none, T, R::null, "native_webrtc", str("transportId"),
            record("description")),
        row("zarvel_native_rtc_stats", none, T, R::record, "native_webrtc", str("transportId")),
        row("zarvel_native_rtc_status", none, M, R::record, "native_webrtc"),
        // Screen capture and share preview.
        row("zarvel_capture_share_frame", none, B, R::record, "screen_capture", record("request")),
        row("zarvel_get_native_preview_chunks", none, M, R::raw, "native_webrtc", str("callId"),
            u64("since")),
        row("zarvel_get_screen_share_session_frame", none, M, R::record, "screen_capture", str("sessionId")),
        row("zarvel_list_share_sources", none, B, R::list, "screen_capture"),
        row("zarvel_media_preview_sources", Guard::preview, B, R::json, "media_preview", window),
        row("zarvel_media_preview_start", Guard::preview, B, R::json, "media_preview", window,
            str("sourceId"), str("codec"), boolean("audio")),
        row("zarvel_media_preview_status", Guard::preview, M, R::json, "media_preview", window),
        row("zarvel_media_preview_stop", Guard::preview, B, R::json, "media_preview", window),
        row("zarvel_screen_share_session_stats", none, M, R::record, "screen_capture", str("sessionId")),
        row("zarvel_start_screen_share_session", none, M, R::record, "screen_capture", record("request")),
        row("zarvel_stop_screen_share_session", none, M, R::null, "screen_capture", str("sessionId")),
        // Clip recording.
        row("zarvel_clips_configure", none, M, R::record, "clips", record("config")),
        row("zarvel_clips_delete", none, M, R::null, "clips", str("name")),
        row("zarvel_clips_list", none, B, R::list, "clips"),
        row("zarvel_clips_notice_done", none, M, R::null, "clips", u64("id")),
        row("zarvel_clips_notice_ready", none, M, R::json, "clips"),
        row("zarvel_clips_open_folder", none, M, R::null, "clips"),
        row("zarvel_clips_record", none, B, R::record, "clips", boolean("start")),
        row("zarvel_clips_reveal", none, M, R::null, "clips", str("name")),
        row("zarvel_clips_save", none, B, R::record, "clips"),
        row("zarvel_clips_status", none, M, R::record, "clips"),
        // Game and activity detection.
        row("activity_scan_now", none, B, R::record, "activity_detect"),
        row("activity_set_detectables", none, T, R::null, "game_detection", list("list")),
        row("activity_watch", none, M, R::null, "activity_detect", boolean("enable")),
        row("detect_installed_games", none, B, R::list, "game_detection"),
        row("detect_running_games", none, M, R::record, "game_detection"),
        row("zarvel_game_watch", none, M, R::null, "game_detection", boolean("enable")),
        row("zarvel_match_room", none, M, R::record, "game_detection", record("request")),
        row("zarvel_room_catalog", none, M, R::record, "game_detection", opt_str("gameId")),
        // Overlay, tray and hot keys.
        row("game_overlay_enable", none, M, R::null, "game_overlay", app, boolean("enabled")),
        row("game_overlay_ready", none, M, R::null, "game_overlay", window),
        row("game_overlay_set_content", none, M, R::null, "game_overlay", app, boolean("visible")),
        row("game_overlay_set_hotkeys", none, T, R::record, "game_overlay", app, str("open"),
            str("toggleWidgets")),
        row("game_overlay_set_interactive", none, M, R::null, "game_overlay", app, boolean("on")),
        row("game_overlay_set_targets", none, M, R::null, "game_overlay", app, list("targets")),
        row("game_overlay_status", none, M, R::record, "game_overlay"),
        row("zarvel_desktop_action", Guard::desktop_main_or_tray, M, R::null, "desktop_tray", window,
            str("action")),
        row("zarvel_desktop_notify", none, B, R::boolean, "desktop_tray", app, str("title"), str("body"),
            boolean("audible"), opt_json("target")),
        row("zarvel_desktop_state", Guard::desktop_main_or_tray, M, R::record, "desktop_tray", window, tray),
        row("zarvel_desktop_sync", Guard::desktop_main, M, R::null, "desktop_tray", window, tray,
            record("next")),
        row("zarvel_overlay_panel", none, M, R::null, "commands", app, boolean("open")),
        row("zarvel_overlay_panel_hotkey", none, M, R::null, "commands", app, boolean("enable")),
        row("zarvel_overlay_push_hud", none, M, R::null, "overlay", raw),
        row("zarvel_overlay_push_state", none, M, R::null, "overlay", boolean("inVoice"), u32("voiceCount"),
            u32("speaking"), boolean("inCall"), u32("pingMs"), u32("teamUnread")),
        row("zarvel_overlay_toggle", none, M, R::boolean, "overlay", app, boolean("enable")),
        row("zarvel_overlay_vk_engaged", none, M, R::boolean, "overlay"),
        row("zarvel_overlay_vk_install", none, M, R::boolean, "overlay"),
        row("zarvel_overlay_vk_ready", none, M, R::boolean, "overlay"),
        row("zarvel_overlay_vk_uninstall", none, M, R::boolean, "overlay"),
        row("zarvel_set_push_to_talk", none, M, R::null, "desktop", app, boolean("enabled"), i32("vkCode")),
        row("zarvel_set_render_visible", none, M, R::null, "commands", window, boolean("visible")),
        row("zarvel_set_toggle_keys", none, M, R::null, "desktop", app, i32("muteVk"), i32("deafenVk")),
        // The shell's own: main window frame and voice pop-out.
        row("zarvel_app_frame", Guard::frame, T, R::null, "native_frame", window),
        row("zarvel_voice_popout", Guard::popout, M, R::null, "native_frame", window, boolean("enter")),
    };
}();

inline constexpr std::size_t kCommandCount = kCommands.size();
static_assert(kCommandCount == 86);

inline constexpr std::size_t kNoCommand = static_cast<std::size_t>(-1);

// The row index of a name (exact bytes), or kNoCommand.
constexpr std::size_t find_command(std::string_view name) {
    for (std::size_t i = 0; i < kCommands.size(); ++i)
        if (kCommands[i].name == name) return i;
    return kNoCommand;
}

// The guard's sentence for a refused window.
constexpr std::string_view guard_sentence(Guard g) {
    switch (g) {
        case Guard::account:
            return "Zarvel account commands are only available in the main window";
        case Guard::preview:
            return "Preview controls are only available in the main Zarvel window";
        case Guard::desktop_main:
        case Guard::desktop_main_or_tray:
            return "This window cannot control the desktop shell";
        case Guard::popout:
            return "Only the main window pops out";
        case Guard::frame:
            return "Only the main window owns a caption";
        case Guard::none:
            break;
    }
    return {};
}

// Whether a window label passes a guard (labels compared byte for byte).
constexpr bool guard_admits(Guard g, std::string_view label) {
    switch (g) {
        case Guard::none:
            return true;
        case Guard::desktop_main_or_tray:
            return label == "main" || label == "zarvel-tray-panel";
        default:
            return label == "main";
    }
}

}  // namespace zarvel::commands
