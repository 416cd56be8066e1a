/*
 * Starts and stops the background key pollers behind the push-to-talk and toggle-key commands.
 * Each command call bumps its global generation counter, and any running loop sees the mismatch on
 * its next step and exits, so at most one current thread per poller keeps working. Each new thread
 * opens its own SessionKeys and feeds its down() into a loop. The loop turns key-state edges into
 * front-end events through the app and, for push-to-talk, into the media room.
 */
#include "desktop/src/desktop/key_pollers.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/thread.hpp"
#include "desktop/src/lib/generations.hpp"
#include "desktop/src/media_room/media_room.hpp"
#include "shell/app.hpp"

namespace zarvel::desktop {

void push_to_talk_loop(const std::atomic<std::uint64_t>& counter, std::uint64_t generation, std::int32_t vk,
                       const KeyDown& down, const RoomPushToTalk& room, const EmitEvent& emit,
                       std::chrono::milliseconds step) {
    // Puts the front end in a known released state before the first poll.
    emit("zarvel-ptt", json::Json(false));
    bool last = false;
    // A newer set_push_to_talk call changes the counter, so this loop ends within one step plus
    // one key query.
    while (counter.load() == generation) {
        const bool now = down(vk);
        // Only edges are reported: a key held for 2 s at 25 ms steps gives one press and one
        // release, not 80 events.
        if (now != last) {
            room(now);
            emit("zarvel-ptt", json::Json(now));
            last = now;
        }
        std::this_thread::sleep_for(step);
    }
    // Without this release, stopping the loop while the key is held would leave the room in the
    // pressed state.
    if (last) {
        room(false);
        emit("zarvel-ptt", json::Json(false));
    }
}

void toggle_keys_loop(const std::atomic<std::uint64_t>& counter, std::uint64_t generation,
                      std::int32_t mute_vk, std::int32_t deafen_vk, const KeyDown& down,
                      const EmitEvent& emit, std::chrono::milliseconds step) {
    bool mute_last = false, deafen_last = false;
    while (counter.load() == generation) {
        // A vk of 0 marks an unwatched key, so that key is never queried.
        if (mute_vk != 0) {
            const bool d = down(mute_vk);
            // Fires on the up-to-down edge only, so holding the key never repeats the toggle.
            if (d && !mute_last) emit("zarvel-toggle-mute", json::Json(nullptr));
            mute_last = d;
        }
        if (deafen_vk != 0) {
            const bool d = down(deafen_vk);
            if (d && !deafen_last) emit("zarvel-toggle-deafen", json::Json(nullptr));
            deafen_last = d;
        }
        std::this_thread::sleep_for(step);
    }
}

namespace {

// Rejecting 0 keeps "no key" distinct from a real key, which toggle_keys_loop depends on.
bool valid_key(std::int32_t vk) {
    return vk >= 1 && vk <= 254;
}

EmitEvent emitter(shell::App* app) {
    // Key changes are sent once each (a lost release would leave the microphone open): never dropped
    // for a page behind.
    return [app](const std::string& event, const json::Json& payload) {
        // A null app drops the event, and the empty callback means nothing runs after the emit.
        if (app) app->emit(event, payload, [] {});
    };
}

}  // namespace

void set_push_to_talk(shell::App* app, bool enabled, std::int32_t vk) {
    // The counter is bumped before the checks, so even a disabling or invalid call retires the
    // running thread. fetch_add returns the old value, so +1 is the value the new thread compares
    // against. For example, with the counter at 3 the thread holds 4, and a later call that makes
    // it 5 ends that loop.
    const std::uint64_t generation = ptt_poller_generation.fetch_add(1) + 1;
    if (!enabled || !valid_key(vk)) return;
    try {
        // keys lives on this thread's stack and the down lambda holds it by reference, which is
        // valid because the loop returns before keys is destroyed.
        std::thread([app, generation, vk] {
            set_current_thread_name("zarvel-ptt");
            SessionKeys keys;
            push_to_talk_loop(
                ptt_poller_generation, generation, vk, [&](std::int32_t k) { return keys.down(k); },
                [](bool pressed) { media_room::set_push_to_talk_pressed(pressed); }, emitter(app));
        }).detach();
    } catch (const std::system_error& e) {
        // Without a thread, the front end is still told the key is released.
        std::fprintf(stderr, "zarvel-ptt: failed to spawn poller thread: %s\n", e.what());
        emitter(app)("zarvel-ptt", json::Json(false));
    }
}

void set_toggle_keys(shell::App* app, std::int32_t mute_vk, std::int32_t deafen_vk) {
    const std::uint64_t generation = toggle_keys_poller_generation.fetch_add(1) + 1;
    // An invalid key switches off only that toggle, and the other may still be watched.
    const std::int32_t mute = valid_key(mute_vk) ? mute_vk : 0;
    const std::int32_t deafen = valid_key(deafen_vk) ? deafen_vk : 0;
    // With nothing to watch, no thread starts, and the bump above has already stopped the old one.
    if (mute == 0 && deafen == 0) return;
    try {
        std::thread([app, generation, mute, deafen] {
            set_current_thread_name("zarvel-toggle-keys");
            SessionKeys keys;
            toggle_keys_loop(
                toggle_keys_poller_generation, generation, mute, deafen,
                [&](std::int32_t k) { return keys.down(k); }, emitter(app));
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "zarvel-toggle-keys: failed to spawn poller thread: %s\n", e.what());
    }
}

}  // namespace zarvel::desktop
