#pragma once
// Push-to-talk and the mute/deafen keys, watched by polling the physical key state every 25 ms,
// whatever window has the focus.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/json.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::desktop {

using KeyDown = std::function<bool(std::int32_t vk)>;
using EmitEvent = std::function<void(const std::string& event, const json::Json& payload)>;
using RoomPushToTalk = std::function<void(bool pressed)>;

inline constexpr std::chrono::milliseconds kPollStep{25};

// Runs while counter equals generation: "zarvel-ptt" false first, then each change (the room told
// before the front end), and a final release when the loop ends with the key down.
void push_to_talk_loop(const std::atomic<std::uint64_t>& counter, std::uint64_t generation, std::int32_t vk,
                       const KeyDown& down, const RoomPushToTalk& room, const EmitEvent& emit,
                       std::chrono::milliseconds step = kPollStep);
// Runs while counter equals generation: "zarvel-toggle-mute" / "zarvel-toggle-deafen" on each press
// (up to down) of a watched key (0 = not watched).
void toggle_keys_loop(const std::atomic<std::uint64_t>& counter, std::uint64_t generation,
                      std::int32_t mute_vk, std::int32_t deafen_vk, const KeyDown& down,
                      const EmitEvent& emit, std::chrono::milliseconds step = kPollStep);

// The commands. A key outside 1..254 switches the poller (or that toggle key) off.
void set_push_to_talk(shell::App* app, bool enabled, std::int32_t vk);
void set_toggle_keys(shell::App* app, std::int32_t mute_vk, std::int32_t deafen_vk);

// Polls keys and pointer buttons of the session's display (one connection per poller thread).
class SessionKeys {
public:
    SessionKeys();
    ~SessionKeys();
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;
    // Down now; false when the display cannot be asked or the key has no X form.
    bool down(std::int32_t vk);

private:
    struct State;
    State* state_;
};

}  // namespace zarvel::desktop
