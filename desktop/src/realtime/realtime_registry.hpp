#pragma once
// The process-wide record of realtime connection attempts and of the one active connection.
//
// The registry holds no socket. An active connection is its id, the sending side of its outgoing
// queue and the sending side of its cancel signal; the connection's socket task holds the receiving
// sides. Lock order: the session store's write lock before the registry lock; holders of the registry
// lock take no other lock.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace zarvel::realtime {

namespace detail {
struct OutgoingQueueState;
struct CancelState;
struct OutgoingSenderToken;
}  // namespace detail

// ---- outgoing queue: a bounded first-in first-out queue of message texts, one reader -------------

inline constexpr std::size_t kRealtimeQueueCapacity = 256;

// Copyable. The queue closes when the last copy of its sending side is gone.
class OutgoingSender {
public:
    OutgoingSender() = default;
    // False when the queue is full or closed (the reader went away).
    bool try_send(std::string message) const;
    explicit operator bool() const { return token_ != nullptr; }

private:
    friend struct OutgoingQueueFactory;
    std::shared_ptr<detail::OutgoingSenderToken> token_;
};

// Move-only; the reader of the queue.
class OutgoingReceiver {
public:
    OutgoingReceiver() = default;
    OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
    OutgoingReceiver& operator=(OutgoingReceiver&&) noexcept;
    ~OutgoingReceiver();

    // The next message, if one is waiting.
    std::optional<std::string> try_receive();
    // True once every sender is gone and nothing is left to read.
    bool finished() const;
    // Called (with the queue's own lock held: it must only post work, never touch the queue) each time
    // a message arrives or the queue closes, and once at once if either is already the case. Cleared
    // when the receiver goes away.
    void set_notify(std::function<void()> notify);

private:
    friend struct OutgoingQueueFactory;
    std::shared_ptr<detail::OutgoingQueueState> state_;
};

struct OutgoingQueue {
    OutgoingSender sender;
    OutgoingReceiver receiver;
};
OutgoingQueue make_outgoing_queue(std::size_t capacity = kRealtimeQueueCapacity);

// ---- cancel signal: one shot; dropping the sending side unfired counts as firing ----------------

class CancelSender {
public:
    CancelSender() = default;
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&&) noexcept;
    ~CancelSender();
    void fire();

private:
    friend struct CancelFactory;
    std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
public:
    CancelReceiver() = default;
    CancelReceiver(CancelReceiver&&) noexcept = default;
    CancelReceiver& operator=(CancelReceiver&&) noexcept;
    ~CancelReceiver();
    bool fired() const;
    // Called (with the signal's lock held: post work only) when the signal fires, or at once if it has.
    void set_notify(std::function<void()> notify);

private:
    friend struct CancelFactory;
    std::shared_ptr<detail::CancelState> state_;
};

struct CancelSignal {
    CancelSender sender;
    CancelReceiver receiver;
};
CancelSignal make_cancel_signal();

// ---- the registry ---------------------------------------------------------------------------------

// The active connection as the registry holds it. Dropping it closes the queue (once no other sender
// copy is left) and fires the cancel signal.
struct ActiveRealtimeConnection {
    std::string connection_id;
    // Names this one activation: a reconnect under the same id is another activation.
    std::string activation;
    OutgoingSender outgoing;
    CancelSender cancel;
};

// Owned by one running connect attempt. While live, its destruction removes its pending entry (only
// when the entry still holds its own token).
class PendingRealtimeGuard {
public:
    PendingRealtimeGuard(PendingRealtimeGuard&& o) noexcept;
    PendingRealtimeGuard& operator=(PendingRealtimeGuard&&) = delete;
    PendingRealtimeGuard(const PendingRealtimeGuard&) = delete;
    ~PendingRealtimeGuard();
    const std::string& connection_id() const { return id_; }
    bool live() const { return live_; }
    // The token of this attempt; once activated it names the activation (see take_active_if).
    const std::string& activation() const { return token_; }

private:
    friend Result<PendingRealtimeGuard> begin_realtime_connection(const std::string& id);
    friend Result<std::optional<ActiveRealtimeConnection>> activate_realtime_connection(
        PendingRealtimeGuard& guard, OutgoingSender outgoing, CancelSender cancel);
    PendingRealtimeGuard(std::string id, std::string token) : id_(std::move(id)), token_(std::move(token)) {}
    std::string id_;
    std::string token_;
    bool live_ = true;
};

// Registers an attempt. Errors: "Unable to start Zarvel realtime" (registry unusable),
// "Zarvel realtime connection is already pending".
Result<PendingRealtimeGuard> begin_realtime_connection(const std::string& id);

// Makes the attempt the active connection and returns the one it replaced (the caller drops it after
// this returns, which cancels it). Errors: "Unable to start Zarvel realtime",
// "Zarvel realtime connection was cancelled" (the attempt was closed meanwhile; the given sides are
// dropped).
Result<std::optional<ActiveRealtimeConnection>> activate_realtime_connection(PendingRealtimeGuard& guard,
                                                                             OutgoingSender outgoing,
                                                                             CancelSender cancel);

// Forgets the id's attempt and cancels its active connection. Error: "Unable to close Zarvel realtime".
Status close_realtime_connection(const std::string& id);

// Forgets every attempt and cancels the active connection; does nothing on an unusable registry.
void close_all_realtime();

// Removes the active connection when it is the given activation of the id (used when a socket task
// ends). A connection that has since been replaced, even by a reconnect under the same id, leaves the
// newer one in place.
void take_active_if(const std::string& id, const std::string& activation);

// A copy of the active connection's queue sender for that id, or nothing.
// Error: "Unable to send Zarvel realtime event".
Result<std::optional<OutgoingSender>> active_sender(const std::string& id);

// For tests: marks the registry unusable, as an abnormal end while holding its lock would.
void poison_realtime_registry_for_tests();

}  // namespace zarvel::realtime
