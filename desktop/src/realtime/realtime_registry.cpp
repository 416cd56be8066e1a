/*
 * Implements the bounded outgoing queue, the one-shot cancel signal, and the process-wide registry
 * of pending attempts and the single active connection. Each queue and each signal is one shared
 * state under its own mutex, and its senders and receivers are handles to that state. Their
 * destructors mark their side as gone and call the stored notify so that the other side wakes. The
 * registry maps each connection id to the token of its pending attempt and holds at most one
 * active connection. Activation moves an attempt from pending to active and returns the connection
 * it displaced; close_realtime_connection and close_all_realtime fire the cancel only after
 * releasing the registry lock.
 */
#include "desktop/src/realtime/realtime_registry.hpp"

#include <deque>
#include <map>
#include <mutex>

#include "common/poison.hpp"
#include "common/uuid.hpp"

namespace zarvel::realtime {

namespace detail {

// Shared by the one receiver and the sender token, and every field is read or written under mutex.
// items never grows past capacity. senders_gone is set when the last sender copy drops the token,
// and receiver_gone is set when the receiver is destroyed.
struct OutgoingQueueState {
    std::mutex mutex;
    std::deque<std::string> items;
    std::size_t capacity = kRealtimeQueueCapacity;
    bool senders_gone = false;
    bool receiver_gone = false;
    // Always called with mutex held, so it must not lock this same std::mutex again, which is not
    // recursive.
    std::function<void()> notify;

    void wake() {
        if (notify) notify();
    }
};

// Shared by every copy of one queue's sending side; its end closes the queue.
struct OutgoingSenderToken {
    std::shared_ptr<OutgoingQueueState> state;
    // Runs when the last OutgoingSender copy sharing this token goes away, so the queue closes
    // only then; a default-constructed sender has no token and closes nothing.
    ~OutgoingSenderToken() {
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->senders_gone = true;
        state->wake();
    }
};

// fired goes from false to true at most once; the receiver sets notify and clears it when it is
// destroyed.
struct CancelState {
    std::mutex mutex;
    bool fired = false;
    std::function<void()> notify;
};

}  // namespace detail

struct OutgoingQueueFactory {
    static OutgoingQueue make(std::size_t capacity) {
        auto state = std::make_shared<detail::OutgoingQueueState>();
        state->capacity = capacity;
        OutgoingQueue q;
        q.sender.token_ = std::make_shared<detail::OutgoingSenderToken>();
        q.sender.token_->state = state;
        q.receiver.state_ = std::move(state);
        return q;
    }
};

struct CancelFactory {
    static CancelSignal make() {
        auto state = std::make_shared<detail::CancelState>();
        CancelSignal s;
        s.sender.state_ = state;
        s.receiver.state_ = std::move(state);
        return s;
    }
};

OutgoingQueue make_outgoing_queue(std::size_t capacity) {
    return OutgoingQueueFactory::make(capacity);
}
CancelSignal make_cancel_signal() {
    return CancelFactory::make();
}

// Refuses without queuing when the sender is empty, the receiver is gone, or capacity messages are
// already waiting. For example, with capacity 256 and 256 unread items, the 257th call returns
// false. senders_gone needs no check here, because this live sender still holds the token.
bool OutgoingSender::try_send(std::string message) const {
    if (!token_) return false;
    auto& s = *token_->state;
    std::lock_guard lock(s.mutex);
    if (s.receiver_gone || s.items.size() >= s.capacity) return false;
    s.items.push_back(std::move(message));
    s.wake();
    return true;
}

OutgoingReceiver& OutgoingReceiver::operator=(OutgoingReceiver&& o) noexcept {
    if (this != &o) {
        // Moving the current state into a local makes the local's destructor close the old queue
        // (receiver_gone) before the new state is taken over.
        OutgoingReceiver old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

// Clearing notify stops senders from waking a reader that no longer exists, and clearing items
// frees queued texts now even while senders still share the state.
OutgoingReceiver::~OutgoingReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->notify = nullptr;
    state_->items.clear();
}

std::optional<std::string> OutgoingReceiver::try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::string m = std::move(state_->items.front());
    state_->items.pop_front();
    return m;
}

// An empty receiver counts as finished; otherwise, messages still waiting after the senders left
// must be read first.
bool OutgoingReceiver::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders_gone && state_->items.empty();
}

void OutgoingReceiver::set_notify(std::function<void()> notify) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(notify);
    // Wakes once right away, so a reader that sets its notify late misses neither earlier messages
    // nor an earlier close.
    if (!state_->items.empty() || state_->senders_gone) state_->wake();
}

CancelSender& CancelSender::operator=(CancelSender&& o) noexcept {
    if (this != &o) {
        CancelSender old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

// Dropping a sender that never fired counts as firing, so the receiver learns of the end either
// way.
CancelSender::~CancelSender() {
    fire();
}

// Fires at most once per state; resetting state_ afterwards turns later calls and the destructor
// into no-ops.
void CancelSender::fire() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->fired) {
            state_->fired = true;
            if (state_->notify) state_->notify();
        }
    }
    state_.reset();
}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& o) noexcept {
    if (this != &o) {
        CancelReceiver old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

// Only drops the callback: the signal can still fire, but nothing is told.
CancelReceiver::~CancelReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->notify = nullptr;
}

bool CancelReceiver::fired() const {
    // An empty receiver reports fired, so a task holding no signal behaves as cancelled.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

void CancelReceiver::set_notify(std::function<void()> notify) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(notify);
    // Called at once when the signal fired before the callback was set.
    if (state_->fired && state_->notify) state_->notify();
}

// ---- registry ---------------------------------------------------------------------------------------

namespace {

// pending keeps one token per id, so a second begin for the same id fails; active holds at most
// one connection across all ids.
struct Registry {
    std::map<std::string, std::string> pending;  // connection id -> pending token
    std::optional<ActiveRealtimeConnection> active;
};

Poisonable<Registry>& registry() {
    static auto* r = new Poisonable<Registry>();  // lives until the process ends
    return *r;
}

}  // namespace

PendingRealtimeGuard::PendingRealtimeGuard(PendingRealtimeGuard&& o) noexcept
    : id_(std::move(o.id_)), token_(std::move(o.token_)), live_(std::exchange(o.live_, false)) {}

// Checking the token means a guard whose entry was closed and then re-registered by a newer
// attempt under the same id leaves that newer entry in place.
PendingRealtimeGuard::~PendingRealtimeGuard() {
    if (!live_) return;
    auto r = registry().lock();
    // On a poisoned registry, lock yields nothing and the entry is left as it is.
    if (!r) return;
    auto it = (*r)->pending.find(id_);
    if (it != (*r)->pending.end() && it->second == token_) (*r)->pending.erase(it);
}

Result<PendingRealtimeGuard> begin_realtime_connection(const std::string& id) {
    auto r = registry().lock();
    if (!r) return fail("Unable to start Zarvel realtime");
    if ((*r)->pending.contains(id)) return fail("Zarvel realtime connection is already pending");
    // A fresh UUID per attempt tells this attempt's entry and activation apart from any later
    // attempt under the same id.
    std::string token = new_uuid_v4().to_string();
    (*r)->pending.emplace(id, token);
    return PendingRealtimeGuard(id, std::move(token));
}

Result<std::optional<ActiveRealtimeConnection>> activate_realtime_connection(PendingRealtimeGuard& guard,
                                                                             OutgoingSender outgoing,
                                                                             CancelSender cancel) {
    std::optional<ActiveRealtimeConnection> replaced;
    {
        auto r = registry().lock();
        if (!r) return fail("Unable to start Zarvel realtime");
        auto it = (*r)->pending.find(guard.id_);
        // A missing entry or a different token means the attempt was closed meanwhile. outgoing
        // and cancel are then dropped on return, which closes the queue once no copy is left and
        // fires the cancel.
        if (it == (*r)->pending.end() || it->second != guard.token_)
            return fail("Zarvel realtime connection was cancelled");
        (*r)->pending.erase(it);
        // The entry is already erased, so the guard's destructor must not try again.
        guard.live_ = false;
        // The attempt's token becomes the activation that take_active_if later compares.
        replaced = std::exchange(
            (*r)->active,
            ActiveRealtimeConnection{guard.id_, guard.token_, std::move(outgoing), std::move(cancel)});
    }
    // Returned outside the lock, so the caller's drop of the replaced connection, which fires its
    // cancel, runs without the registry lock.
    return replaced;
}

Status close_realtime_connection(const std::string& id) {
    std::optional<ActiveRealtimeConnection> taken;
    {
        auto r = registry().lock();
        if (!r) return fail("Unable to close Zarvel realtime");
        (*r)->pending.erase(id);
        if ((*r)->active && (*r)->active->connection_id == id)
            taken = std::exchange((*r)->active, std::nullopt);
    }
    // Fired after the block, so the cancel's notify runs without the registry lock held.
    if (taken) taken->cancel.fire();
    return {};
}

void close_all_realtime() {
    std::optional<ActiveRealtimeConnection> taken;
    {
        auto r = registry().lock();
        if (!r) return;
        (*r)->pending.clear();
        taken = std::exchange((*r)->active, std::nullopt);
    }
    if (taken) taken->cancel.fire();
}

// Both id and activation must match, so a socket task that is ending cannot remove a newer
// activation under the same id.
void take_active_if(const std::string& id, const std::string& activation) {
    auto r = registry().lock();
    if (!r) return;
    const auto& active = (*r)->active;
    if (active && active->connection_id == id && active->activation == activation) (*r)->active.reset();
}

Result<std::optional<OutgoingSender>> active_sender(const std::string& id) {
    std::optional<OutgoingSender> copy;
    {
        auto r = registry().lock();
        if (!r) return fail("Unable to send Zarvel realtime event");
        // Copied so that try_send runs outside the registry lock; the copy keeps the queue open
        // for as long as it lives.
        if ((*r)->active && (*r)->active->connection_id == id) copy = (*r)->active->outgoing;
    }
    return copy;
}

void poison_realtime_registry_for_tests() {
    registry().poison();
}

}  // namespace zarvel::realtime
