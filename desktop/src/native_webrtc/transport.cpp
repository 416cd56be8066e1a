/*
 * Keeps the process-wide registry of transports by id behind a poisonable lock, and records worker
 * errors into a transport's statistics. Each registry function holds the lock for its whole call.
 * A poisoned lock becomes an error sentence, an empty result or a no-op, depending on the
 * function. Storing also prunes closed entries once the map holds more than seven, handing each
 * one to a replaceable closer.
 */
#include "desktop/src/native_webrtc/transport.hpp"

#include <chrono>

#include "common/log.hpp"
#include "common/runtime.hpp"

namespace zarvel::native_webrtc {

std::uint64_t unix_time_millis() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // system_clock can be set before the epoch, so negative counts are clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

using Map = std::unordered_map<std::string, TransportPtr>;

Poisonable<Map>& registry() {
    static auto* r = new Poisonable<Map>();  // lives until the process ends
    return *r;
}

void close_pruned_native_transport(TransportPtr transport) {
    // The close runs on the blocking pool because store_native_transport calls the closer while it
    // holds the registry lock.
    runtime::post_blocking([transport = std::move(transport)] {
        if (transport->peer_connection) (void)transport->peer_connection->close();
    });
}

// Atomic so tests can swap the closer while other threads store transports.
std::atomic<void (*)(TransportPtr)> g_pruned_closer{&close_pruned_native_transport};

std::string with_poison(std::string_view prefix) {
    return std::string(prefix) + std::string(kPoisonedLock);
}

}  // namespace

Result<TransportPtr> lookup_native_transport(std::string_view transport_id) {
    auto guard = registry().lock();
    if (!guard) return fail(with_poison("Unable to read Zarvel native RTC transports: "));
    auto it = (*guard)->find(std::string(transport_id));
    // Absent and poisoned are distinct errors; only the poisoned one carries kPoisonedLock.
    if (it == (*guard)->end()) return fail("Zarvel native RTC transport is no longer running");
    return it->second;
}

Status store_native_transport(TransportPtr transport) {
    auto guard = registry().lock();
    if (!guard) return fail(with_poison("Unable to store Zarvel native RTC transport: "));
    Map& map = **guard;
    // Pruning starts once 8 or more entries are present before the insert. Open transports are
    // never pruned, so the map can still grow past eight.
    if (map.size() > 7) {
        // Ids are collected first because extracting while iterating the unordered_map would
        // invalidate the loop.
        std::vector<std::string> ended;
        for (const auto& [id, t] : map)
            if (t->closed.load()) ended.push_back(id);
        auto* closer = g_pruned_closer.load();
        for (const auto& id : ended) {
            auto node = map.extract(id);
            // The closer is called with the lock held; the default only posts the close, so the
            // lock is released quickly.
            closer(std::move(node.mapped()));
        }
    }
    std::string id = transport->transport_id;
    // A repeated id replaces the earlier transport without closing it.
    map.insert_or_assign(std::move(id), std::move(transport));
    return {};
}

Result<TransportPtr> remove_native_transport(std::string_view transport_id) {
    auto guard = registry().lock();
    if (!guard) return fail(with_poison("Unable to remove Zarvel native RTC transport: "));
    auto node = (*guard)->extract(std::string(transport_id));
    // An absent id is a success with a null pointer, so removing twice gives no error.
    if (node.empty()) return TransportPtr{};
    return std::move(node.mapped());
}

TransportPtr take_native_transport_quietly(std::string_view transport_id) {
    auto guard = registry().lock();
    if (!guard) return {};
    auto node = (*guard)->extract(std::string(transport_id));
    return node.empty() ? TransportPtr{} : std::move(node.mapped());
}

Result<std::size_t> count_native_transports(std::string_view poisoned_prefix) {
    auto guard = registry().lock();
    if (!guard) return fail(with_poison(poisoned_prefix));
    return (*guard)->size();
}

std::optional<TransportPtr> find_native_transport_for_call(std::string_view call_id) {
    auto guard = registry().lock();
    if (!guard) return std::nullopt;
    TransportPtr fallback;
    // unordered_map order is unspecified, so with several matches "first" means whichever entry
    // the iteration meets first.
    for (const auto& [id, t] : **guard) {
        if (t->call_id != call_id) continue;
        // An open transport with a video track wins at once. Otherwise the first match of any
        // kind, closed or not, is returned, or a null pointer inside the optional when no
        // transport has this call id.
        if (t->video_track && !t->closed.load()) return t;
        if (!fallback) fallback = t;
    }
    return fallback;
}

void set_pruned_transport_closer(void (*closer)(TransportPtr)) {
    // A null argument restores the default closer.
    g_pruned_closer.store(closer ? closer : &close_pruned_native_transport);
}

void reset_native_registry_for_tests() {
    auto guard = registry().lock();
    if (guard) (*guard)->clear();
}

void poison_native_registry_for_tests() {
    registry().poison();
}

// Besides setting the last error, each reported error also counts as one missed deadline.
void record_native_transport_error(NativeRtcTransport& transport, std::string message) {
    auto stats = transport.stats.lock();
    // A poisoned stats lock drops the report.
    if (!stats) return;
    (*stats)->last_error = std::move(message);
    (*stats)->missed_deadlines = saturating_add((*stats)->missed_deadlines, 1);
}

// The message is optional: stale frames count as drops without replacing the last error.
void record_native_video_drop(NativeRtcTransport& transport, std::optional<std::string> message) {
    auto stats = transport.stats.lock();
    if (!stats) return;
    (*stats)->dropped_frames = saturating_add((*stats)->dropped_frames, 1);
    if (message) (*stats)->last_error = std::move(*message);
}

void record_native_audio_error(NativeRtcTransport& transport, std::string message) {
    auto stats = transport.stats.lock();
    if (!stats) return;
    (*stats)->audio_dropped_frames = saturating_add((*stats)->audio_dropped_frames, 1);
    (*stats)->last_error = std::move(message);
}

}  // namespace zarvel::native_webrtc
