/*
 * Runs the clip commands from the front end and the background loop that watches the clip keys,
 * all sharing clip_state() through its lock. configure_clips stores the settings and stops or
 * starts the engine. When capture or keys change, it bumps clip_keys_poller_generation and, if
 * clips are enabled, starts a new watcher; any older watcher stops at its next pass. The watcher
 * polls keys every key_poll, starts saves and recording toggles on their own detached threads, and
 * every watchdog_every runs clip_watchdog, which restarts a failed engine up to five times.
 * clip_platform() holds the engine start and key source that tests can replace.
 */
#include "desktop/src/clips/clip_control.hpp"

#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "desktop/src/clips/clip_names.hpp"
#include "desktop/src/clips/clip_record.hpp"
#include "desktop/src/lib/generations.hpp"
#include "platform/windows.hpp"

namespace zarvel::clips {

using clip_engine::ClipEngine;

namespace {

// Virtual key codes of Shift, Control and Alt (VK_MENU), which clip_key_matches checks besides the
// main key.
constexpr std::int32_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12;

bool same_key(const std::optional<ClipKey>& a, const std::optional<ClipKey>& b) {
    return a == b;  // both absent, or equal vk, modifiers and byte-equal label
}

// Starts a thread that is not joined; false when the system can't start one.
template <class F>
bool detached(const char* name, F&& body) {
    try {
        // The thread constructor throws std::system_error when no thread can be started, which the
        // catch turns into false; name is kept only as a pointer, and the callers here pass string
        // literals.
        std::thread([name, body = std::forward<F>(body)]() mutable {
            set_current_thread_name(name);
            body();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Fires each action once per press: the held flags remember the previous pass, so a key held
// across many passes starts one save or toggle until it is released. The work runs on detached
// threads, so a long save does not stall polling or the watchdog.
void clip_hotkey_thread(std::uint64_t generation, std::optional<ClipKey> save_key, std::optional<ClipKey> record_key,
                        ClipHost host) {
    // Without a key source no keys are checked, but the loop still sleeps and drives the watchdog.
    auto source = clip_platform().keys ? clip_platform().keys() : nullptr;
    auto last_watchdog = std::chrono::steady_clock::now();
    bool save_held = false, record_held = false;
    // Exits within one key_poll after configure_clips bumps the generation.
    while (clip_keys_poller_generation.load() == generation) {
        if (source && (save_key || record_key)) {
            auto keys = source->snapshot();
            // A null snapshot leaves the held flags as they were, so a failed read neither fires
            // nor rearms the key.
            if (keys && save_key) {
                if (clip_key_matches(*save_key, *keys)) {
                    if (!save_held) {
                        save_held = true;
                        // A press while clip_saving is set is ignored but still counts as held, so
                        // it does not fire later when that save ends.
                        if (!clip_saving.load()) detached("zarvel-clip-save", [host] { (void)save_clip(host, true); });
                    }
                } else {
                    save_held = false;
                }
            }
            if (keys && record_key) {
                if (clip_key_matches(*record_key, *keys)) {
                    if (!record_held) {
                        record_held = true;
                        detached("zarvel-clip-record-key", [host] {
                            if (auto r = toggle_clip_recording(host, true); !r && host.notice)
                                host.notice("Couldn't record", r.error(), "problem");
                        });
                    }
                } else {
                    record_held = false;
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // The watchdog runs only from this loop, so it runs only while a watcher thread is live.
        if (now - last_watchdog >= clip_platform().watchdog_every) {
            last_watchdog = now;
            clip_watchdog(host);
        }
        std::this_thread::sleep_for(clip_platform().key_poll);
    }
}

json::Json status_json(bool recording, std::uint64_t buffered, const std::optional<std::string>& failure,
                       const std::string& folder, std::optional<std::uint64_t> recording_ms) {
    json::Json out = json::Json::object();
    out["available"] = true;
    out["recording"] = recording;
    out["bufferedMs"] = buffered;
    out["failure"] = failure ? json::Json(*failure) : json::Json(nullptr);
    out["folder"] = folder;
    out["recordingMs"] = recording_ms ? json::Json(*recording_ms) : json::Json(nullptr);
    return out;
}

// Paths that are not valid UTF-8 are rebuilt code point by code point through decode_utf8 and
// append_utf8 before they go into the JSON status.
std::string folder_text() {
    const std::string raw = clips_folder().string();
    if (is_valid_utf8(raw)) return raw;
    std::string out;
    for (std::size_t i = 0; i < raw.size();) append_utf8(out, decode_utf8(raw, i));
    return out;
}

Result<ClipEngine> start_engine(const ClipsConfig& settings) {
    auto& start = clip_platform().start_engine;
    return start ? start(settings) : start_clip_engine(settings);
}

}  // namespace

// Modifiers must match exactly both ways: Ctrl+F9 does not fire while Shift is also held, and F9
// alone does not fire with Ctrl down.
bool clip_key_matches(const ClipKey& key, KeySnapshot& keys) {
    if (!keys.down(key.vk)) return false;
    return keys.down(kVkControl) == key.ctrl && keys.down(kVkMenu) == key.alt && keys.down(kVkShift) == key.shift;
}

// 1080 lines at 60 fps gives 12 Mbit/s, 720 lines at 30 fps gives 4 Mbit/s; 59 fps counts as the
// lower rate.
std::uint32_t clip_bitrate(std::uint32_t height, std::uint8_t fps) {
    const bool sixty = fps >= 60;
    if (height >= 1440) return sixty ? 20'000'000 : 12'000'000;
    if (height >= 1080) return sixty ? 12'000'000 : 6'000'000;
    return sixty ? 7'000'000 : 4'000'000;
}

Result<clip_engine::ClipEngineSettings> clip_engine_settings(const ClipsConfig& s) {
    auto monitors = platform::windows::list_monitors();
    if (!monitors) return fail("Couldn't find your screen: " + monitors.error());
    const platform::windows::Monitor* chosen = nullptr;
    for (const auto& m : *monitors)
        if (m.primary) {
            chosen = &m;
            break;
        }
    // Without a primary monitor: the one at the origin, else the first.
    if (!chosen)
        for (const auto& m : *monitors)
            if (m.bounds.x == 0 && m.bounds.y == 0) {
                chosen = &m;
                break;
            }
    if (!chosen && !monitors->empty()) chosen = &monitors->front();
    if (!chosen) return fail("Couldn't find your main screen");
    clip_engine::ClipEngineSettings e;
    e.source_id = "screen:" + std::to_string(chosen->id);
    e.seconds = s.seconds;
    e.height = s.height;
    // Width follows from a 16:9 frame with integer division: 1080 gives 1920, 720 gives 1280.
    e.width = s.height * 16 / 9;
    e.bitrate = clip_bitrate(s.height, s.fps);
    e.audio = s.audio;
    e.fps = s.fps;
    return e;
}

Result<ClipEngine> start_clip_engine(const ClipsConfig& settings) {
    auto e = clip_engine_settings(settings);
    if (!e) return fail(e.error());
    return clip_engine::create_clip_engine(std::move(*e));
}

ClipPlatform& clip_platform() {
    // Built once on first use and never deleted; start_engine begins empty, so the helper above
    // falls back to start_clip_engine.
    static auto* platform = new ClipPlatform{nullptr, &open_x11_key_source};
    return *platform;
}

json::Json clips_status() {
    const std::string folder = folder_text();
    auto state = clip_state().lock();
    // With no state or no engine the status reports not recording, nothing buffered and no
    // failure.
    if (!state || !(*state)->engine) return status_json(false, 0, std::nullopt, folder, std::nullopt);
    const ClipEngine& engine = *(*state)->engine;
    auto failure = clip_engine::clip_engine_failure(engine);
    const auto buffered = clip_engine::clip_engine_buffered_ms(engine);
    const auto recording_ms = recording_elapsed_ms(engine);
    // Recording means enabled settings and an engine that reports no failure.
    const bool recording = (*state)->settings && (*state)->settings->enabled && !failure;
    return status_json(recording, buffered, failure, folder, recording_ms);
}

Result<json::Json> configure_clips(const ClipHost& host, const ClipsConfig& config) {
    const ClipsConfig next = normalize_clips_config(config);
    bool restart_watcher = false;
    {
        auto state = clip_state().lock();
        if (!state) return fail("Clips are unavailable");
        ClipState& st = **state;
        const std::optional<ClipsConfig> previous = st.settings;
        st.settings = next;
        // A first configuration counts as a capture change; through short-circuiting this also
        // keeps the key comparison below from reading previous when it is empty.
        const bool capture_changed = !previous || capture_settings_differ(*previous, next);
        bool start = false;
        if (capture_changed) {
            if (st.engine) {
                // The engine leaves the state before it is stopped, so st.engine is already empty
                // during the stop.
                ClipEngine old = std::move(*st.engine);
                st.engine.reset();
                clip_engine::stop_clip_engine(std::move(old));
            }
            // A capture change or a fresh start resets the watchdog's restart budget.
            st.restarts = 0;
            start = next.enabled;
        } else if (next.enabled && !st.engine) {
            st.restarts = 0;
            start = true;
        }
        if (start) {
            auto engine = start_engine(next);
            if (!engine) return fail(engine.error());
            st.engine = std::move(*engine);
        }
        restart_watcher = capture_changed || !same_key(previous->key, next.key) ||
                          !same_key(previous->record_key, next.record_key);
    }
    if (restart_watcher) {
        // The incremented value becomes the new watcher's generation; any older watcher sees a
        // different value and exits. Disabling still bumps it, which stops the old watcher with
        // none to replace it.
        const std::uint64_t generation = clip_keys_poller_generation.fetch_add(1) + 1;
        if (next.enabled) {
            try {
                std::thread([generation, key = next.key, record_key = next.record_key, host] {
                    set_current_thread_name("zarvel-clips-watch");
                    clip_hotkey_thread(generation, key, record_key, host);
                }).detach();
            } catch (const std::system_error& e) {
                diag("clips", std::string("couldn't watch the clip key: ") + e.what());
            }
        }
    }
    // The state lock was released at the end of the block above, before the thread starts and
    // before clips_status takes it again.
    return clips_status();
}

Result<json::Json> record_clips(const ClipHost& host, bool start) {
    try {
        // Whether a recording runs is read from the status; toggling only when it differs makes
        // repeated start or stop requests no-ops.
        const bool running = !clips_status()["recordingMs"].is_null();
        if (running != start)
            if (auto toggled = toggle_clip_recording(host, false); !toggled) return fail(toggled.error());
        return clips_status();
    } catch (const std::exception& e) {
        return fail(std::string("Couldn't change the recording: ") + e.what());
    }
}

void clip_watchdog(const ClipHost& host) {
    std::string report;
    {
        auto state = clip_state().lock();
        if (!state) return;
        ClipState& st = **state;
        if (!st.engine || !st.settings || !st.settings->enabled) return;
        auto failure = clip_engine::clip_engine_failure(*st.engine);
        if (!failure) return;
        ClipEngine old = std::move(*st.engine);
        st.engine.reset();
        clip_engine::stop_clip_engine(std::move(old));
        // At most five restarts until configure_clips resets the count; after that the engine
        // stays stopped and the engine's own failure text is reported.
        if (st.restarts < 5) {
            ++st.restarts;
            auto engine = start_engine(*st.settings);
            if (engine) {
                st.engine = std::move(*engine);
                return;
            }
            report = "Clips stopped recording: " + engine.error();
        } else {
            report = "Clips stopped recording: " + *failure;
        }
    }
    // Reported after the lock is released.
    emit_clip_failed(host, report);
}

void stop_clips_on_exit() {
    auto state = clip_state().lock();
    if (!state) return;
    if (!(*state)->engine) return;
    // Moved out and reset before stopping, as in configure_clips.
    ClipEngine engine = std::move(*(*state)->engine);
    (*state)->engine.reset();
    clip_engine::stop_clip_engine(std::move(engine));
}

}  // namespace zarvel::clips
