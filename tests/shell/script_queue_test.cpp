// The page's script queue against a page that runs scripts only when the test says so: what is in
// flight and what waits stay within the bounds, events are dropped oldest first with a count, and
// evaluations and events whose sender waits for them are never dropped.
#include "shell/script_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace zarvel::shell {
namespace {

// Scripts the web engine holds, finished on request; each finished script's text is kept.
struct SlowPage {
    // running holds scripts handed to the engine but not yet finished, with their completion
    // callbacks. ran records the scripts in the order they finished.
    std::deque<std::pair<std::string, ScriptQueue::Done>> running;
    std::vector<std::string> ran;
    ScriptQueue::Runner runner() {
        // The runner only records the script. Nothing completes until finish() is called, so the
        // test controls when the queue sees completions.
        return [this](const std::string& script, ScriptQueue::Done finished) {
            running.emplace_back(script, std::move(finished));
        };
    }
    // Finishes up to n scripts, oldest first.
    void finish(std::size_t n = static_cast<std::size_t>(-1)) {
        // The default n is the largest size_t, which drains the deque. Scripts the queue sends
        // from inside done() land in running and are picked up by the same loop.
        while (n-- > 0 && !running.empty()) {
            auto [script, done] = std::move(running.front());
            running.pop_front();
            ran.push_back(script);
            // Every script completes successfully with the result "null".
            done(std::string("null"));
        }
    }
    std::string all() const {
        std::string out;
        // Joining every finished script lets the tests search for an event's text across scripts
        // that batched several events.
        for (const auto& s : ran) out += s;
        return out;
    }
};

std::string ev(int i) {
    // The trailing semicolon keeps batched events apart and stops a search for "e1" from matching
    // inside "e10;".
    return "e" + std::to_string(i) + ";";
}

// The limits are 2 scripts or 1000 bytes in flight, 10 droppable events or 200 bytes waiting, and
// batches of at most 4 events or 100 bytes.
ScriptQueueLimits small() {
    ScriptQueueLimits l;
    l.in_flight = 2;
    l.in_flight_bytes = 1000;
    l.waiting_events = 10;
    l.waiting_event_bytes = 200;
    l.events_per_script = 4;
    l.bytes_per_script = 100;
    return l;
}

TEST(ScriptQueue, BoundsWhatIsInFlightAndRunsEvaluationsInOrder) {
    SlowPage page;
    ScriptQueue q("main", page.runner(), small());
    std::vector<std::string> answered;
    for (int i = 0; i < 50; ++i)
        q.eval("x" + std::to_string(i), [&answered, i](Result<std::string> r) {
            ASSERT_TRUE(r);
            answered.push_back("x" + std::to_string(i));
        });
    // Two scripts are sent and the other 48 wait, because of the in-flight limit of 2.
    EXPECT_EQ(page.running.size(), 2u);
    EXPECT_EQ(q.stats().waiting, 48u);
    while (!page.running.empty()) {
        EXPECT_LE(page.running.size(), 2u);
        // Finishing one script lets exactly one waiting evaluation in, so the answers keep
        // submission order.
        page.finish(1);
    }
    ASSERT_EQ(answered.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(answered[i], "x" + std::to_string(i));
    EXPECT_EQ(q.stats().dropped, 0u);
    EXPECT_EQ(q.stats().waiting, 0u);
    EXPECT_EQ(q.stats().in_flight, 0u);
}

// The byte bound is 10, but a 50-byte evaluation is still sent when nothing else is in flight.
// "bb" waits until it finishes, and the peak is recorded as 50.
TEST(ScriptQueue, BoundsBytesInFlightButAlwaysSendsOne) {
    SlowPage page;
    ScriptQueueLimits limits = small();
    limits.in_flight = 10;
    limits.in_flight_bytes = 10;
    ScriptQueue q("main", page.runner(), limits);
    q.eval(std::string(50, 'a'), {});  // larger than the bound, alone in flight
    q.eval("bb", {});
    EXPECT_EQ(page.running.size(), 1u);
    page.finish(1);
    EXPECT_EQ(page.running.size(), 1u);
    EXPECT_EQ(q.stats().most_in_flight_bytes, 50u);
}

TEST(ScriptQueue, DropsTheOldestEventsOfAFloodAndNeverAnEvaluation) {
    SlowPage page;
    ScriptQueue q("main", page.runner(), small());
    int answers = 0;
    for (int i = 0; i < 1000; ++i) {
        q.event(ev(i));
        if (i % 100 == 0) q.eval("r" + std::to_string(i) + ";", [&answers](Result<std::string>) { ++answers; });
        const auto s = q.stats();
        // The bounds are checked after every call, not just at the end of the flood.
        EXPECT_LE(s.waiting_events, 10u);
        EXPECT_LE(s.waiting_event_bytes, 200u);
        EXPECT_LE(s.in_flight, 2u);
    }
    page.finish();
    while (!page.running.empty()) page.finish();
    // All 10 evaluations, one per 100 events, are answered despite the drops.
    EXPECT_EQ(answers, 10);
    const std::string ran = page.all();
    for (int i = 0; i < 1000; i += 100) EXPECT_NE(ran.find("r" + std::to_string(i) + ";"), std::string::npos) << i;
    // The newest events reached the page, in order; the count says how many did not.
    EXPECT_NE(ran.find(ev(999)), std::string::npos);
    std::size_t got = 0, at = 0;
    // Each search starts from the previous match, so only events found in increasing order are
    // counted.
    for (int i = 0; i < 1000; ++i) {
        const auto found = ran.find(ev(i), at);
        if (found == std::string::npos) continue;
        ++got;
        at = found;
    }
    EXPECT_GT(q.stats().dropped, 0u);
    // Events that reached the page plus the dropped count account for all 1000 events.
    EXPECT_EQ(got + q.stats().dropped, 1000u);
}

TEST(ScriptQueue, KeepsEventsWhoseSenderWaitsAndHandsThemOnOnceRun) {
    SlowPage page;
    ScriptQueue q("main", page.runner(), small());
    int handed_on = 0;
    // An event with a callback is not counted as droppable, so waiting_events stays 0 even with
    // 100 events queued.
    for (int i = 0; i < 100; ++i) q.event(ev(i), [&handed_on] { ++handed_on; });
    EXPECT_EQ(handed_on, 0);
    EXPECT_EQ(q.stats().waiting_events, 0u);  // none of them counts as droppable
    while (!page.running.empty()) page.finish(1);
    EXPECT_EQ(handed_on, 100);
    EXPECT_EQ(q.stats().dropped, 0u);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += ev(i);
    // The concatenated scripts equal all 100 events in order, none missing.
    EXPECT_EQ(page.all(), expected);
}

TEST(ScriptQueue, JoinsWaitingEventsWithinTheScriptBounds) {
    SlowPage page;
    ScriptQueue q("main", page.runner(), small());
    // The two evaluations fill both in-flight places, so the eight events that follow must wait.
    q.eval("first;", {});
    q.eval("second;", {});
    for (int i = 0; i < 8; ++i) q.event(ev(i));
    q.eval("third;", {});
    q.event(std::string(90, 'z'));
    q.event(std::string(20, 'y'));
    page.finish();
    while (!page.running.empty()) page.finish();
    // The waiting events are joined four at a time, each batch 12 bytes. "third;" keeps its place
    // between them. The 90-byte and 20-byte events stay separate because together they would
    // exceed 100 bytes.
    EXPECT_EQ(page.ran, (std::vector<std::string>{"first;", "second;", "e0;e1;e2;e3;", "e4;e5;e6;e7;", "third;", std::string(90, 'z'), std::string(20, 'y')}));
}

TEST(ScriptQueue, HoldsUntilResumedAndTellsSendersWhenGone) {
    SlowPage page;
    int handed_on = 0;
    std::vector<std::string> failures;
    {
        ScriptQueue q("main", page.runner(), small());
        // While held, nothing reaches the runner; resume() sends the evaluation and the event
        // together.
        q.hold();
        q.eval("a;", [&failures](Result<std::string> r) { failures.push_back(r ? "ran" : r.error()); });
        q.event(ev(1), [&handed_on] { ++handed_on; });
        EXPECT_TRUE(page.running.empty());
        q.resume();
        EXPECT_EQ(page.running.size(), 2u);
        page.finish();
        EXPECT_EQ(failures, (std::vector<std::string>{"ran"}));
        EXPECT_EQ(handed_on, 1);
        q.hold();
        q.eval("b;", [&failures](Result<std::string> r) { failures.push_back(r ? "ran" : r.error()); });
        q.event(ev(2), [&handed_on] { ++handed_on; });
        // When the queue is destroyed while held, the waiting evaluation fails with "The window is
        // gone" and the event's callback is still called, which brings handed_on to 2.
        q.event(ev(3));
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"ran", "The window is gone"}));
    EXPECT_EQ(handed_on, 2);
}

TEST(ScriptQueue, AnEventLargerThanTheWaitingBoundIsDropped) {
    SlowPage page;
    ScriptQueue q("main", page.runner(), small());
    q.eval("busy;", {});
    q.eval("busy;", {});
    // With both places busy, an event of 201 bytes exceeds the 200-byte waiting bound. It is
    // dropped and counted at once instead of waiting.
    q.event(std::string(201, 'x'));
    EXPECT_EQ(q.stats().dropped, 1u);
    EXPECT_EQ(q.stats().waiting, 0u);
}

}  // namespace
}  // namespace zarvel::shell
