/*
 * Keeps one page's scripts in a deque in arrival order and feeds them to the runner within the
 * in-flight limits. push counts each entry and, for droppable events, first evicts the oldest
 * droppable ones until the waiting-event limits hold; pump then takes entries from the front while
 * the in-flight count and bytes allow, joining neighbouring events into one script. send counts
 * the script as in flight and gives the runner a callback that uncounts it, reports to the sender
 * and pumps again. That callback holds only a weak_ptr to State, so one arriving after the queue
 * is gone still reports but touches no counters.
 */
#include "shell/script_queue.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace zarvel::shell {

namespace {

struct Entry {
    std::string script;
    ScriptQueue::Done done;           // an evaluation's
    std::function<void()> handed_on;  // an event whose sender waits for it
    bool evaluation = false;
    // Only plain events are droppable; an evaluation or an event with handed_on always stays until
    // sent or given up.
    bool droppable() const { return !evaluation && !handed_on; }
};

}  // namespace

struct ScriptQueue::State : std::enable_shared_from_this<State> {
    std::string name;
    Runner run;
    ScriptQueueLimits limits;
    std::deque<Entry> waiting;
    ScriptQueueStats counts;
    std::size_t dropped_while_behind = 0;
    bool held = false;
    bool pumping = false;

    void push(Entry entry) {
        if (entry.droppable()) {
            const std::size_t size = entry.script.size();
            // An event bigger than the whole waiting-event byte budget could never fit, so it is
            // counted as dropped and never queued; with an 8 MiB budget, a 9 MiB event goes at
            // once.
            if (size > limits.waiting_event_bytes) {
                count_drop();
                return;
            }
            // Evicts the oldest droppable events until both the count and the bytes fit; with 1024
            // allowed and 1024 waiting, one is dropped before this one is added. The loop stops
            // when no droppable event is left.
            while (!waiting.empty() && (counts.waiting_events >= limits.waiting_events ||
                                        counts.waiting_event_bytes + size > limits.waiting_event_bytes)) {
                if (!drop_oldest_event()) break;
            }
            counts.waiting_events += 1;
            counts.waiting_event_bytes += size;
            counts.most_waiting_event_bytes = std::max(counts.most_waiting_event_bytes, counts.waiting_event_bytes);
        }
        // These totals cover every kind of entry, unlike the event counters above.
        counts.waiting += 1;
        counts.waiting_bytes += entry.script.size();
        waiting.push_back(std::move(entry));
        pump();
    }

    Entry take_front() {
        Entry e = std::move(waiting.front());
        waiting.pop_front();
        forget(e);
        return e;
    }

    // Must use the same droppable test as push so the two sets of counters stay balanced.
    void forget(const Entry& e) {
        counts.waiting -= 1;
        counts.waiting_bytes -= e.script.size();
        if (e.droppable()) {
            counts.waiting_events -= 1;
            counts.waiting_event_bytes -= e.script.size();
        }
    }

    bool drop_oldest_event() {
        auto it = std::find_if(waiting.begin(), waiting.end(), [](const Entry& e) { return e.droppable(); });
        if (it == waiting.end()) return false;
        forget(*it);
        waiting.erase(it);
        count_drop();
        return true;
    }

    void count_drop() {
        counts.dropped += 1;
        // The warning is logged only on the first drop of a spell; pump resets the spell once no
        // droppable events wait.
        if (dropped_while_behind++ == 0)
            diag("shell", "the page of \"" + name + "\" is behind: events for it are dropped until it catches up");
    }

    bool fits(std::size_t bytes) const {
        // With nothing in flight any size passes, so a script larger than in_flight_bytes (say 5
        // MiB against 4 MiB) is still sent alone.
        return counts.in_flight == 0 || counts.in_flight_bytes + bytes <= limits.in_flight_bytes;
    }

    void pump() {
        // The runner may call finished before returning, and that callback calls pump; the pumping
        // flag makes that inner call return so the outer loop goes on. While held nothing is sent.
        if (pumping || held) return;
        pumping = true;
        while (!waiting.empty() && counts.in_flight < limits.in_flight && fits(waiting.front().script.size())) {
            Entry first = take_front();
            if (first.evaluation) {
                send(std::move(first.script), std::move(first.done), {});
                continue;
            }
            // Events that wait next to each other go as one script.
            std::string script = std::move(first.script);
            std::vector<std::function<void()>> handed_on;
            if (first.handed_on) handed_on.push_back(std::move(first.handed_on));
            std::size_t events = 1;
            // An evaluation ends the run so order is kept. With 256 KiB per script, a 200 KiB
            // script plus a 100 KiB event makes 300 KiB and stops the join.
            while (!waiting.empty() && !waiting.front().evaluation && events < limits.events_per_script) {
                const std::size_t next = script.size() + waiting.front().script.size();
                if (next > limits.bytes_per_script || !fits(next)) break;
                Entry e = take_front();
                script += e.script;
                if (e.handed_on) handed_on.push_back(std::move(e.handed_on));
                ++events;
            }
            send(std::move(script), {}, std::move(handed_on));
        }
        // The summary is logged once the droppable backlog has drained.
        if (counts.waiting_events == 0 && dropped_while_behind > 0) {
            diag("shell", std::to_string(dropped_while_behind) + " events for the page of \"" + name +
                              "\" were dropped while it was behind");
            dropped_while_behind = 0;
        }
        pumping = false;
    }

    void send(std::string script, Done done, std::vector<std::function<void()>> handed_on) {
        const std::size_t bytes = script.size();
        counts.in_flight += 1;
        counts.in_flight_bytes += bytes;
        counts.most_in_flight_bytes = std::max(counts.most_in_flight_bytes, counts.in_flight_bytes);
        std::weak_ptr<State> weak = shared_from_this();
        run(script, [weak, bytes, done = std::move(done),
                     handed_on = std::move(handed_on)](Result<std::string> result) mutable {
            if (auto self = weak.lock()) {
                self->counts.in_flight -= 1;
                self->counts.in_flight_bytes -= bytes;
            }
            // The sender hears first, then handed_on runs, then the freed room is used by pumping
            // again.
            if (done) done(std::move(result));
            for (auto& fn : handed_on) fn();
            if (auto self = weak.lock()) self->pump();
        });
    }
};

ScriptQueue::ScriptQueue(std::string name, Runner run, ScriptQueueLimits limits)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->run = std::move(run);
    state_->limits = limits;
}

// held is set so any pump still reached through a live reference sends nothing; State is released
// before the leftovers are told, so their callbacks can't touch it.
ScriptQueue::~ScriptQueue() {
    std::shared_ptr<State> state = std::move(state_);
    state->held = true;
    std::deque<Entry> left = std::move(state->waiting);
    state.reset();
    for (auto& e : left) {
        if (e.done) e.done(fail("The window is gone"));
        if (e.handed_on) e.handed_on();
    }
}

void ScriptQueue::eval(std::string script, Done done) {
    Entry e;
    e.script = std::move(script);
    e.done = std::move(done);
    e.evaluation = true;
    state_->push(std::move(e));
}

void ScriptQueue::event(std::string script, std::function<void()> handed_on) {
    Entry e;
    e.script = std::move(script);
    e.handed_on = std::move(handed_on);
    state_->push(std::move(e));
}

void ScriptQueue::hold() {
    state_->held = true;
}

// Sends what waited at once, within the limits.
void ScriptQueue::resume() {
    state_->held = false;
    state_->pump();
}

// A copy of the counters at this moment.
ScriptQueueStats ScriptQueue::stats() const {
    return state_->counts;
}

}  // namespace zarvel::shell
