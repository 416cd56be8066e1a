#pragma once
// The scripts the program sends into one window's page: events for its listeners and evaluations whose
// result someone waits for. They go in order, and what they cost is bounded: at most kScriptsInFlight
// evaluations (or kScriptBytesInFlight bytes of script) are with the web engine at once, and the rest
// wait here. Events that wait are bounded too (kWaitingEvents, kWaitingEventBytes): when a page does
// not keep up, the oldest of them are dropped, with a counted warning. Evaluations are never dropped,
// nor are events whose sender waits for them to be handed on (it bounds how many it has waiting).
// Events that wait next to each other go to the page as one script. Main thread only.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace zarvel::shell {

inline constexpr std::size_t kScriptsInFlight = 16;
inline constexpr std::size_t kScriptBytesInFlight = 4 * 1024 * 1024;
inline constexpr std::size_t kWaitingEvents = 1024;
inline constexpr std::size_t kWaitingEventBytes = 8 * 1024 * 1024;
// At most this many events (or bytes of their scripts) go as one script.
inline constexpr std::size_t kEventsPerScript = 64;
inline constexpr std::size_t kBytesPerScript = 256 * 1024;

struct ScriptQueueLimits {
    std::size_t in_flight = kScriptsInFlight;
    std::size_t in_flight_bytes = kScriptBytesInFlight;
    std::size_t waiting_events = kWaitingEvents;
    std::size_t waiting_event_bytes = kWaitingEventBytes;
    std::size_t events_per_script = kEventsPerScript;
    std::size_t bytes_per_script = kBytesPerScript;
};

struct ScriptQueueStats {
    std::size_t in_flight = 0;
    std::size_t in_flight_bytes = 0;
    std::size_t waiting = 0;        // scripts of every kind
    std::size_t waiting_bytes = 0;
    std::size_t waiting_events = 0;  // the droppable events among them
    std::size_t waiting_event_bytes = 0;
    std::size_t dropped = 0;  // events dropped since the queue was made
    std::size_t most_in_flight_bytes = 0;
    std::size_t most_waiting_event_bytes = 0;
};

class ScriptQueue {
public:
    using Done = std::function<void(Result<std::string>)>;
    // Hands one script to the web engine; `finished` is to be called exactly once, on the main thread,
    // when the engine has run it (or failed to).
    using Runner = std::function<void(const std::string& script, Done finished)>;

    // `name` names the page in warnings.
    ScriptQueue(std::string name, Runner run, ScriptQueueLimits limits = {});
    // Scripts still waiting are given up: their senders are told (an evaluation fails, an event's
    // handed_on runs).
    ~ScriptQueue();
    ScriptQueue(const ScriptQueue&) = delete;
    ScriptQueue& operator=(const ScriptQueue&) = delete;

    // A script whose result `done` (may be empty) gets. Never dropped.
    void eval(std::string script, Done done);
    // An event script. With `handed_on`, that runs once the page has run it, and the event is never
    // dropped; without, the event may be dropped while the page is behind.
    void event(std::string script, std::function<void()> handed_on = {});
    // While held, scripts wait here (a page that is still loading for them); resume sends them.
    void hold();
    void resume();

    ScriptQueueStats stats() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zarvel::shell
