#pragma once
// The realtime channel: the program's one websocket to the Core backend. The front end opens it by a
// connection id of its own, writes JSON texts to it and closes it; what the backend sends comes back as
// `zarvel-realtime-event`, every change of a connection's state as `zarvel-realtime-status`.
//
// Everything the channel needs from the rest of the program arrives through RealtimeServices, so
// that tests can point it at their own origin, capture its events and scale its timings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::realtime {

using namespace std::chrono_literals;

inline constexpr std::size_t kMaxIncomingMessage = 1024 * 1024;
inline constexpr std::size_t kMaxOutgoingMessage = 65536;
// A flood of messages costs bounded memory: while this many of a connection's messages (or this many
// bytes of their texts) wait to be handed on to the page, the connection reads nothing more; the
// backend's further messages wait in the network until the page has caught up. Nothing is dropped.
inline constexpr std::size_t kMaxWaitingMessages = 256;
inline constexpr std::size_t kMaxWaitingBytes = 4 * 1024 * 1024;
inline constexpr const char* kStatusEvent = "zarvel-realtime-status";
inline constexpr const char* kMessageEvent = "zarvel-realtime-event";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kMainWindowOnly =
    "Zarvel account commands are only available in the main window";

struct RealtimeTimings {
    std::chrono::milliseconds connect_limit = 8s;
    std::chrono::milliseconds ping_every = 30s;
    // How long a close frame we send may wait for the backend's answer before the socket is dropped.
    std::chrono::milliseconds close_grace = 2s;
};

// The signed-in account as the channel needs it.
struct RealtimeAccount {
    std::string user_id;
    std::string token;
};

struct RealtimeServices {
    // The stored session: nothing when signed out or when it has no token; an error is the store's text.
    std::function<Result<std::optional<RealtimeAccount>>()> load_account;
    std::function<std::uint64_t()> session_generation;
    // The device proof item for the websocket, when the device key is available.
    std::function<std::optional<std::string>()> websocket_proof;
    // The realtime origin of the Core origin record.
    std::function<std::string()> realtime_origin;
    // The four-character session tag that begins every session token.
    std::string session_tag;
    // Emits an event to every listener through the main window; does nothing when there is none.
    std::function<void(const std::string& event, const json::Json& payload)> emit_via_main;
    // The same for the backend's messages: `handed_on` is to be called (from any thread) once the
    // event has been handed on to the page. When unset, emit_via_main serves and hands on at once.
    std::function<void(const std::string& event, const json::Json& payload, std::function<void()> handed_on)>
        emit_message;
    RealtimeTimings timings;
    // Extra certificate authorities (PEM file) trusted for wss besides the system's.
    std::optional<std::string> extra_ca_file;
};

// The services of the signed-in account: the session store, the generation counter, the device proof
// and the Core origin record. Events are left to the caller.
RealtimeServices account_services();

// zarvel_realtime_connect: completes with nothing once the connection is active, else the error text.
// Runs on the process runtime; `done` is called exactly once, from a runtime thread.
void realtime_connect(const std::string& window, const std::string& connection_id,
                      std::shared_ptr<const RealtimeServices> services, std::function<void(Status)> done);
// The same, waiting for the outcome (for callers on a thread that may block).
Status realtime_connect_wait(const std::string& window, const std::string& connection_id,
                             std::shared_ptr<const RealtimeServices> services);

// zarvel_realtime_send: true when the message was queued for the active connection with this id.
// Errors only for the window and an unusable registry.
Result<bool> realtime_send(const std::string& window, const std::string& connection_id,
                           const std::string& message);

// zarvel_realtime_close: forgets a pending attempt and cancels the active connection with this id.
Status realtime_close(const std::string& window, const std::string& connection_id);

}  // namespace zarvel::realtime
