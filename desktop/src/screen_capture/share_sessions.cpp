/*
 * Runs demand-driven share sessions, each a registry entry plus a detached worker thread.
 * get_screen_share_session_frame takes a ticket by raising the session's requests counter, wakes
 * the worker and waits under the frame lock. The worker waits until served falls behind requests,
 * makes one capture for every ticket issued so far, stores it with its stats and raises served.
 * The worker holds its own shared pointer, so a session removed by stop_screen_share_session lives
 * on until its worker sees stop and returns. A test hook, when set, replaces capture and skips the
 * source checks.
 */
#include "desktop/src/screen_capture/share_sessions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/poison.hpp"
#include "common/thread.hpp"
#include "common/uuid.hpp"

namespace zarvel::screen_capture {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// missed counts both failed captures and successful captures slower than one frame interval; every
// counter rises through add.
struct Stats {
    std::optional<std::string> last_error;
    std::uint64_t captured = 0, delivered = 0, blank = 0, missed = 0, last_capture_ms = 0, last_frame_at_ms = 0;
};

// Saturating increment: a counter at the 64-bit maximum stays there instead of wrapping to 0.
void add(std::uint64_t& c) {
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}

// requests counts frame calls (tickets) and served is the highest ticket the worker has answered.
// The worker sleeps on requested under state while served >= requests; callers sleep on
// frame_ready under frame's mutex while served is below their ticket.
struct Session {
    std::string id, source_id, kind;
    std::uint64_t started_at_ms = 0;
    std::uint8_t frame_rate = 30;
    ShareFrameOptions options;
    Poisonable<std::optional<ShareFrame>> frame;
    std::condition_variable frame_ready;
    std::atomic<std::uint64_t> requests{0}, served{0};
    Poisonable<Stats> stats;
    std::mutex state;
    std::atomic<bool> stop{false};
    std::condition_variable requested;
};
using SessionPtr = std::shared_ptr<Session>;

// A function-local static built on first use; it maps session id to session and holds one owning
// pointer to each.
Poisonable<std::map<std::string, SessionPtr>>& registry() {
    static Poisonable<std::map<std::string, SessionPtr>> r;
    return r;
}

std::mutex g_capture_mutex;
ShareCaptureFn g_capture;

// The test hook runs with g_capture_mutex held, so hook calls from different sessions run one at a
// time; n, the ticket count this capture answers, becomes the frame's sequence.
Result<ShareFrame> capture_once(const SelectedShareSource& source, const Session& s, std::uint64_t n) {
    {
        std::lock_guard lock(g_capture_mutex);
        if (g_capture) return g_capture(s.source_id, s.options, n);
    }
    auto picture = capture_share_source(source);
    if (!picture) return fail(std::move(picture.error()));
    return encode_share_frame(s.source_id, *picture, s.options, n);
}

// Taking and dropping state first means a worker that has checked its condition but not yet begun
// waiting still holds state, so the notify cannot fall into that gap and be lost.
void wake_worker(Session& s) {
    { std::lock_guard lock(s.state); }
    s.requested.notify_all();
}

// The same pattern with the frame mutex, which frame calls wait under.
void wake_frames(Session& s) {
    { auto g = s.frame.lock(); }
    s.frame_ready.notify_all();
}

void share_session_worker(SessionPtr s) {
    // Seconds per frame, about 33 ms at 30; it only decides whether a capture counts as missed,
    // not when the next one starts.
    const auto interval = std::chrono::duration<double>(1.0 / s->frame_rate);
    SelectedShareSource source;
    bool fake = false;
    {
        std::lock_guard lock(g_capture_mutex);
        fake = static_cast<bool>(g_capture);
    }
    if (!fake) {
        auto checked = parse_share_source_id(s->source_id, s->kind);
        // A source that no longer checks out ends the worker at once: the error is recorded and
        // served is set to the maximum, so every waiting or later frame call finds its ticket
        // answered and returns that error instead of waiting out its deadline.
        if (!checked) {
            if (auto st = s->stats.lock()) (*st)->last_error = checked.error();
            s->served = std::numeric_limits<std::uint64_t>::max();
            wake_frames(*s);
            return;
        }
        source = *checked;
    }
    for (;;) {
        std::uint64_t n = 0;
        {
            std::unique_lock lock(s->state);
            while (!s->stop && s->served >= s->requests) s->requested.wait_for(lock, std::chrono::milliseconds(500));
            if (s->stop) return;
            n = s->requests;
        }
        const auto start = std::chrono::steady_clock::now();
        // Any exception from the capture becomes this same failure, so a throwing capture neither
        // ends the thread nor leaves waiters unanswered.
        Result<ShareFrame> frame = fail("Share capture worker panicked while capturing a frame");
        try {
            frame = capture_once(source, *s, n);
        } catch (...) {
            frame = fail("Share capture worker panicked while capturing a frame");
        }
        if (frame) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (auto st = s->stats.lock()) {
                add((*st)->captured);
                (*st)->last_capture_ms =
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
                (*st)->last_frame_at_ms = frame->captured_at_ms;
                (*st)->last_error.reset();
                if (frame->blank) add((*st)->blank);
                // At 30 fps, a 40 ms capture exceeds the 33 ms interval and counts as missed even
                // though it succeeded.
                if (elapsed > interval) add((*st)->missed);
            }
            if (auto f = s->frame.lock()) **f = std::move(*frame);
        } else if (auto st = s->stats.lock()) {
            (*st)->last_error = frame.error();
            add((*st)->missed);
        }
        {
            // served is raised under the frame lock so a caller between its served check and its
            // wait cannot miss the notify that follows; it is raised after failures too, so
            // waiters wake and see the error.
            auto f = s->frame.lock();
            s->served = n;
        }
        s->frame_ready.notify_all();
    }
}

// The returned shared pointer keeps the session usable after the registry lock is released, even
// if it is stopped meanwhile.
Result<SessionPtr> lookup(const std::string& id) {
    auto r = registry().lock();
    if (!r) return fail(std::string("Unable to read Zarvel share sessions: ") + kPoisoned);
    auto it = (*r)->find(id);
    if (it == (*r)->end()) return fail("Zarvel share session is no longer running");
    return it->second;
}

}  // namespace

void set_share_capture_for_tests(ShareCaptureFn fn) {
    std::lock_guard lock(g_capture_mutex);
    g_capture = std::move(fn);
}

Result<json::Json> start_screen_share_session(const ZarvelStartShareSessionRequest& request) {
    bool fake = false;
    {
        std::lock_guard lock(g_capture_mutex);
        fake = static_cast<bool>(g_capture);
    }
    // Without the test hook the source is checked here, so a bad id fails the call; the worker
    // checks it again when it starts.
    if (!fake) {
        auto checked = parse_share_source_id(request.frame.source_id, request.frame.kind);
        if (!checked) return fail(std::move(checked.error()));
    }
    auto s = std::make_shared<Session>();
    s->options = normalize_share_frame_options(request.frame.max_width, request.frame.max_height,
                                               request.frame.jpeg_quality);
    // An absent rate gives 30; a given one is clamped to 5..30.
    s->frame_rate = request.frame_rate ? std::clamp<std::uint8_t>(*request.frame_rate, 5, 30) : 30;
    const std::string too_many = "Too many active Zarvel share sessions (" + std::to_string(kMaxShareSessions) + " max)";
    {
        auto r = registry().lock();
        if (!r) return fail(std::string("Unable to store Zarvel share session: ") + kPoisoned);
        // An early check, so a full registry fails before any thread is spawned.
        if ((*r)->size() >= kMaxShareSessions) return fail(too_many);
    }
    s->id = new_uuid_v4().to_string();
    s->source_id = request.frame.source_id;
    s->kind = request.frame.kind;
    s->started_at_ms = unix_time_millis();
    try {
        // The detached thread owns a copy of s; if spawning throws, nothing has been registered
        // yet.
        std::thread([s] {
            set_current_thread_name("zarvel-share-" + s->id);
            share_session_worker(s);
        }).detach();
    } catch (const std::exception& e) {
        return fail(std::string("Unable to start Zarvel share worker: ") + e.what());
    }
    {
        auto r = registry().lock();
        // Checked again because another start may have filled the registry while this worker was
        // spawned; the worker is then stopped and woken so it returns.
        if (!r || (*r)->size() >= kMaxShareSessions) {
            s->stop = true;
            wake_worker(*s);
            if (!r) return fail(std::string("Unable to store Zarvel share session: ") + kPoisoned);
            return fail(too_many);
        }
        (*r)->emplace(s->id, s);
    }
    json::Json out = json::Json::object();
    out["sessionId"] = s->id;
    out["sourceId"] = s->source_id;
    out["kind"] = s->kind;
    out["maxWidth"] = s->options.max_width;
    out["maxHeight"] = s->options.max_height;
    out["jpegQuality"] = s->options.jpeg_quality;
    out["frameRate"] = s->frame_rate;
    out["startedAtMs"] = s->started_at_ms;
    return out;
}

Result<json::Json> get_screen_share_session_frame(const std::string& session_id) {
    auto found = lookup(session_id);
    if (!found) return fail(std::move(found.error()));
    Session& s = **found;
    // Takes a ticket: the compare-exchange loop adds 1 unless the counter is at its maximum, and t
    // becomes the new count, so with requests at 4 this caller waits for served to reach 5.
    std::uint64_t t = s.requests.load();
    while (t != std::numeric_limits<std::uint64_t>::max() && !s.requests.compare_exchange_weak(t, t + 1)) {
    }
    if (t != std::numeric_limits<std::uint64_t>::max()) ++t;
    wake_worker(s);
    // The deadline is fixed before waiting, so spurious wakes do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    auto f = s.frame.lock();
    if (!f) return fail(std::string("Unable to read Zarvel share frame: ") + kPoisoned);
    // Stops waiting once its ticket is served, on stop, or at the deadline.
    while (s.served < t && !s.stop) {
        if (s.frame_ready.wait_until(f->native(), deadline) == std::cv_status::timeout) break;
    }
    std::optional<std::string> error;
    if (auto st = s.stats.lock()) error = (*st)->last_error;
    // An answered ticket with the error still set means the capture for it failed, so the error
    // wins over any older frame; after a timeout an older frame is returned if one exists, and
    // delivered counts it.
    if (s.served >= t && error) return fail(*error);
    if (**f) {
        ShareFrame copy = ***f;
        if (auto st = s.stats.lock()) add((*st)->delivered);
        return share_frame_json(copy);
    }
    // No frame was ever stored: a recorded error is reported, otherwise the not-ready message.
    if (error) return fail(*error);
    return fail("No Zarvel share frame is ready yet");
}

// A snapshot read under the stats lock; running is the inverse of the stop flag.
Result<json::Json> screen_share_session_stats(const std::string& session_id) {
    auto found = lookup(session_id);
    if (!found) return fail(std::move(found.error()));
    Session& s = **found;
    auto st = s.stats.lock();
    if (!st) return fail(std::string("Unable to read Zarvel share stats: ") + kPoisoned);
    json::Json out = json::Json::object();
    out["sessionId"] = s.id;
    out["sourceId"] = s.source_id;
    out["kind"] = s.kind;
    out["frameRate"] = s.frame_rate;
    out["capturedFrames"] = (*st)->captured;
    out["deliveredFrames"] = (*st)->delivered;
    out["blankFrames"] = (*st)->blank;
    out["missedDeadlines"] = (*st)->missed;
    out["lastCaptureMs"] = (*st)->last_capture_ms;
    out["lastFrameAtMs"] = (*st)->last_frame_at_ms;
    out["lastError"] = (*st)->last_error ? json::Json(*(*st)->last_error) : json::Json(nullptr);
    out["running"] = !s.stop.load();
    return out;
}

// The entry is removed under the registry lock and the stop is set outside it. Both waits are
// woken: the worker returns, and frame calls stop waiting and answer with the last frame or error.
// An unknown id is not an error.
Status stop_screen_share_session(const std::string& session_id) {
    SessionPtr removed;
    {
        auto r = registry().lock();
        if (!r) return fail(std::string("Unable to stop Zarvel share session: ") + kPoisoned);
        if (auto it = (*r)->find(session_id); it != (*r)->end()) {
            removed = it->second;
            (*r)->erase(it);
        }
    }
    if (removed) {
        removed->stop = true;
        wake_worker(*removed);
        wake_frames(*removed);
    }
    return {};
}

}  // namespace zarvel::screen_capture
