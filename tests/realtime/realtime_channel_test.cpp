// The realtime channel against the Core stand-in's "/ws" (scripted in-band and through its test
// controls), signed in as a guest of the stand-in, with the channel's events captured.
#include "desktop/src/realtime/realtime_channel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/src/api/auth_request.hpp"
#include "desktop/src/realtime/realtime_registry.hpp"
#include "desktop/src/api/session_store.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/realtime/tls_forwarder.hpp"

namespace zarvel::realtime {
namespace {

using Json = json::Json;
using namespace std::chrono_literals;

// Every event the channel emitted, in order.
class Events {
public:
    void emit(const std::string& event, const Json& payload) {
        std::lock_guard l(m_);
        all_.emplace_back(event, payload);
        cv_.notify_all();
    }
    // Waits (up to 20 s) until pred holds for the events so far.
    bool wait(const std::function<bool(const std::vector<std::pair<std::string, Json>>&)>& pred) {
        // The lock is held while pred runs, so a predicate must read the list it is handed (as
        // statuses_locked does) and must not call statuses() or messages(), which would lock the
        // same non-recursive mutex again and deadlock.
        std::unique_lock l(m_);
        // wait_for with a predicate reruns pred after every notify_all from emit() and after
        // spurious wakeups, and returns pred's last result, so false means 20 s passed without it
        // ever holding.
        return cv_.wait_for(l, 20s, [&] { return pred(all_); });
    }
    std::vector<std::string> statuses(const std::string& id) {
        std::lock_guard l(m_);
        return statuses_locked(all_, id);
    }
    // Static and lock-free so it can run inside a wait predicate while m_ is already held; the
    // public statuses() wraps it with the lock.
    static std::vector<std::string> statuses_locked(const std::vector<std::pair<std::string, Json>>& all,
                                                    const std::string& id) {
        std::vector<std::string> out;
        for (const auto& [e, p] : all)
            if (e == kStatusEvent && p.at("connectionId") == id) out.push_back(p.at("status"));
        return out;
    }
    std::vector<Json> messages(const std::string& id) {
        std::lock_guard l(m_);
        std::vector<Json> out;
        // Returns only the inner "event" object of each message event for this id, in the order
        // emitted, not the wrapping payload.
        for (const auto& [e, p] : all_)
            if (e == kMessageEvent && p.at("connectionId") == id) out.push_back(p.at("event"));
        return out;
    }
    // Waits for the connection's final status ("closed" or "error"); "" when none came.
    std::string final_status(const std::string& id, std::size_t finals = 1) {
        // last keeps the newest ending status seen when the predicate last ran; when the 20 s wait
        // times out with too few endings it may still be "" or an earlier ending.
        std::string last;
        wait([&](const auto& all) {
            // Counts every status other than "connected", so a reused id can wait for its second
            // ending: statuses connected, closed, connected, closed give n = 2, which meets finals
            // = 2.
            std::size_t n = 0;
            for (const auto& s : statuses_locked(all, id))
                if (s != "connected") ++n, last = s;
            return n >= finals;
        });
        return last;
    }
    // Waits for a message event of the connection that satisfies pred.
    std::optional<Json> message(const std::string& id, const std::function<bool(const Json&)>& pred) {
        // Takes the first matching event in emission order; found stays empty if the 20 s wait
        // times out.
        std::optional<Json> found;
        wait([&](const auto& all) {
            for (const auto& [e, p] : all)
                if (e == kMessageEvent && p.at("connectionId") == id && pred(p.at("event"))) {
                    found = p.at("event");
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> all_;
};

std::string new_id() {
    // A fresh random UUID per connection, so events and standin's log entries of one connection
    // never mix with another's.
    return new_uuid_v4().to_string();
}

bool is_type(const Json& j, const char* type) {
    // A missing "type" compares as "", so the check fails both for objects without one and for any
    // value that is not an object.
    return j.is_object() && j.value("type", "") == type;
}

class RealtimeChannel : public ::testing::Test {
protected:
    // Every test starts signed in as a guest, because connecting is refused without a session (see
    // ConnectRefusals).
    void SetUp() override { sign_in(); }
    // Closing every connection here keeps one test's connections and their late events from
    // reaching the next test.
    void TearDown() override { realtime::close_all_realtime(); }

    void sign_in() {
        api::ZarvelAuthRequestBody r{api::ZarvelAuthKind::guest, {{"display_name", "Tester"}}};
        auto signed_in = api::auth_request_command("main", r);
        // An ASSERT inside a helper only returns from sign_in; the calling test goes on unless it
        // checks for the failure itself.
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    std::shared_ptr<RealtimeServices> services(RealtimeTimings timings = {}) {
        // Starts from the account services and replaces only the event sink and the timings, so
        // every call gets its own set.
        auto s = std::make_shared<RealtimeServices>(account_services());
        // The captured events outlive the test body: a connection may still end after it.
        s->emit_via_main = [sink = events_](const std::string& e, const Json& p) { sink->emit(e, p); };
        s->timings = timings;
        return s;
    }
    Status connect(const std::string& id, std::shared_ptr<RealtimeServices> sv = nullptr) {
        // With no services given, a fresh default set (default timings, this test's event sink) is
        // made for each connect.
        return realtime_connect_wait("main", id, sv ? sv : services());
    }
    bool send(const std::string& id, const Json& message) {
        // realtime_send can fail outright or succeed with false for a refused text; send is true
        // only when the call succeeded and its value is true.
        auto r = realtime_send("main", id, message.dump());
        return r && *r;
    }
    // The stand-in's record of the /ws connections, oldest first.
    Json connections() { return standin.call("GET", "/__standin/ws-log").second.at("connections"); }
    void script_handshake(const std::string& how, int delay_ms = 0) {
        // Tells standin how to answer handshakes and how many milliseconds to wait before
        // answering; 0 means no delay.
        standin.call("POST", "/__standin/ws-script", {{"handshake", how}, {"delay_ms", delay_ms}});
    }
    // Waits until the stand-in has seen n handshakes.
    bool stand_in_saw(std::size_t n) {
        // Polls up to 2000 times at 5 ms, about 10 s, before giving up.
        for (int i = 0; i < 2000; ++i) {
            if (connections().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    api::test::ApiHome home;
    api::test::StandIn standin;
    // Held by shared_ptr so the emit lambda's copy keeps it alive; events below is declared after
    // events_, so it is initialised from an already made pointer.
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    Events& events = *events_;
};

// The n-th report the connection received.
Json nth_report(Events& events, const std::string& id, std::size_t n) {
    // Counts only "report" messages of this id, in order, so the n-th report answers the n-th
    // report request sent on that connection.
    std::optional<Json> found;
    events.wait([&](const auto& all) {
        std::size_t seen = 0;
        for (const auto& [e, p] : all)
            if (e == kMessageEvent && p.at("connectionId") == id && is_type(p.at("event"), "report"))
                if (++seen == n) {
                    found = p.at("event");
                    return true;
                }
        return false;
    });
    // A timeout gives a null Json, which the SendTakes test checks with is_null.
    return found.value_or(Json());
}

TEST_F(RealtimeChannel, ConnectsWithTheSessionAndTheProofAndRelaysEvents) {
    const std::string id = new_id();
    ASSERT_TRUE(connect(id));
    EXPECT_EQ(events.statuses(id), std::vector<std::string>{"connected"});

    const auto session = api::load_session();
    ASSERT_TRUE(session && *session);
    const Json seen = connections().back();
    // The client offers three subprotocols: "zrvl", the session token, and a proof starting
    // "zproof."; standin reports whether that proof checked out.
    ASSERT_EQ(seen.at("protocols").size(), 3u);
    EXPECT_EQ(seen["protocols"][0], "zrvl");
    EXPECT_EQ(seen["protocols"][1], *(*session)->session_token);
    EXPECT_TRUE(seen["protocols"][2].get<std::string>().starts_with("zproof."));
    EXPECT_EQ(seen.at("proof"), "valid");

    const Json payload = {{"kind", "chat"}, {"n", {1, 2.5, "x"}}, {"nested", {{"a", nullptr}}}};
    // "echo" makes standin send payload back as a text, found again below by its "kind" key.
    ASSERT_TRUE(send(id, {{"type", "echo"}, {"payload", payload}}));
    auto got = events.message(id, [](const Json& e) { return e.contains("kind"); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
    // A "type" of "pong" is not the ping's answer: passed on. An "event" of "pong" is: swallowed.
    ASSERT_TRUE(send(id, {{"type", "say"}, {"text", R"({"event":"pong","x":1})"}}));
    ASSERT_TRUE(send(id, {{"type", "say"}, {"text", R"({"type":"pong"})"}}));
    ASSERT_TRUE(events.message(id, [](const Json& e) { return is_type(e, "pong"); }));
    // The {"event":"pong"} text never surfaced, so no delivered message carries an "event" key.
    for (const auto& m : events.messages(id)) EXPECT_FALSE(m.contains("event")) << m;
    ASSERT_TRUE(realtime_close("main", id));
    EXPECT_EQ(events.final_status(id), "closed");
}

// A flood of the backend's messages against a page that takes them slowly: no more than the bound
// ever wait to be handed on (the rest wait in the network), none is lost or reordered, and the
// connection still closes as asked afterwards.
TEST_F(RealtimeChannel, AFloodWaitsForThePageInBoundedMemory) {
    constexpr std::size_t kFlood = 20'000;
    struct Page {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::pair<Json, std::function<void()>>> waiting;
        std::size_t most = 0;
        std::vector<std::int64_t> got;
        bool stop = false;
    };
    auto page = std::make_shared<Page>();
    auto sv = services();
    // Each message is queued with its handed_on callback instead of being delivered at once; most
    // records the peak queue length, checked against kMaxWaitingMessages at the end.
    sv->emit_message = [page](const std::string&, const Json& payload, std::function<void()> handed_on) {
        std::lock_guard l(page->m);
        page->waiting.emplace_back(payload, std::move(handed_on));
        page->most = std::max(page->most, page->waiting.size());
        page->cv.notify_all();
    };
    // The page: slow at first (a pause now and then), then as fast as it can.
    std::thread reader([page] {
        std::unique_lock l(page->m);
        for (std::size_t n = 0;; ++n) {
            page->cv.wait(l, [&] { return page->stop || !page->waiting.empty(); });
            // The wait ends only on stop or a queued message, so an empty queue here means stop
            // was set; messages still queued at stop are drained first.
            if (page->waiting.empty()) return;
            auto [payload, handed_on] = std::move(page->waiting.front());
            page->waiting.pop_front();
            // Unlocking before the pause and handed_on lets emit_message keep queueing meanwhile
            // and keeps handed_on from running while page->m is held, since emit_message takes
            // that lock.
            l.unlock();
            // Pauses 20 ms at n = 0, 100, …, 1900: twenty pauses, 400 ms in all, then none.
            if (n < 2000 && n % 100 == 0) std::this_thread::sleep_for(20ms);
            // Only "flood" messages are recorded; "after-flood" and any others still get handed_on
            // but are not counted.
            if (payload.at("event").value("type", "") == "flood") page->got.push_back(payload["event"]["n"]);
            handed_on();
            l.lock();
        }
    });
    const std::string id = new_id();
    ASSERT_TRUE(connect(id, sv));
    // Standin sends count messages of type "flood"; the check at the end expects their n fields to
    // run 0, 1, … in order.
    ASSERT_TRUE(send(id, {{"type", "flood"}, {"count", kFlood}}));
    ASSERT_TRUE(send(id, {{"type", "say"}, {"text", R"({"type":"after-flood"})"}}));
    bool done = false;
    // Polls up to 1200 times at 50 ms, about 60 s, until every flood message arrived and nothing
    // is left queued.
    for (int i = 0; i < 1200 && !done; ++i) {
        std::this_thread::sleep_for(50ms);
        std::lock_guard l(page->m);
        done = page->got.size() == kFlood && page->waiting.empty();
    }
    EXPECT_TRUE(done);
    ASSERT_TRUE(realtime_close("main", id));
    EXPECT_EQ(events.final_status(id), "closed");
    {
        std::lock_guard l(page->m);
        // stop is set only after the close, so the reader drains anything that came late before
        // returning.
        page->stop = true;
        page->cv.notify_all();
    }
    reader.join();
    EXPECT_LE(page->most, kMaxWaitingMessages);
    ASSERT_EQ(page->got.size(), kFlood);
    for (std::size_t i = 0; i < kFlood; ++i) ASSERT_EQ(page->got[i], static_cast<std::int64_t>(i));
}

TEST_F(RealtimeChannel, PingsOnItsScheduleAndSwallowsThePongs) {
    // The first ping waits a whole interval.
    RealtimeTimings slow;
    // With a one-hour interval no ping can fall in this test, so a report of 0 pings shows none is
    // sent on connecting.
    slow.ping_every = 1h;
    const std::string quiet = new_id();
    ASSERT_TRUE(connect(quiet, services(slow)));
    ASSERT_TRUE(send(quiet, {{"type", "report"}}));
    // -1 as the default tells a report without a "pings" field apart from one that counted zero.
    EXPECT_EQ(nth_report(events, quiet, 1).value("pings", -1), 0);
    ASSERT_TRUE(realtime_close("main", quiet));

    RealtimeTimings fast;
    fast.ping_every = 20ms;
    const std::string id = new_id();
    ASSERT_TRUE(connect(id, services(fast)));
    int pings = 0;
    // Up to 500 reports, 10 ms apart, stopping once a report shows three pings seen; 20 ms pings
    // make that about 60 ms.
    for (std::size_t n = 1; n <= 500 && pings < 3; ++n) {
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(send(id, {{"type", "report"}}));
        pings = nth_report(events, id, n).value("pings", 0);
    }
    EXPECT_GE(pings, 3);
    // The stand-in answered every ping with {"event":"pong"}; none of them surfaced.
    for (const auto& m : events.messages(id)) EXPECT_TRUE(is_type(m, "report")) << m;
    ASSERT_TRUE(realtime_close("main", id));
}

TEST_F(RealtimeChannel, IncomingTextsUpToOneMebibyte) {
    struct Case {
        std::size_t size;
        bool fragment;
        const char* final_status;  // nullptr: the message arrives
    };
    // At the bound the text arrives whole, as one frame or fragmented; one byte over ends the
    // connection with "error" and delivers nothing.
    const Case cases[] = {{kMaxIncomingMessage, false, nullptr},
                          {kMaxIncomingMessage, true, nullptr},
                          {kMaxIncomingMessage + 1, false, "error"},
                          {kMaxIncomingMessage + 1, true, "error"}};
    for (const auto& c : cases) {
        const std::string id = new_id();
        ASSERT_TRUE(connect(id));
        // "say-big" makes standin send a text of exactly size bytes, split into fragments when
        // fragment is true; the dump of what arrived is checked to be that size.
        ASSERT_TRUE(send(id, {{"type", "say-big"}, {"size", c.size}, {"fragment", c.fragment}}));
        if (!c.final_status) {
            auto big = events.message(id, [](const Json& e) { return is_type(e, "big"); });
            ASSERT_TRUE(big) << c.size;
            EXPECT_EQ(big->dump().size(), c.size);
            ASSERT_TRUE(realtime_close("main", id));
            EXPECT_EQ(events.final_status(id), "closed");
        } else {
            EXPECT_EQ(events.final_status(id), c.final_status) << c.size << " " << c.fragment;
            EXPECT_TRUE(events.messages(id).empty());
        }
    }
}

TEST_F(RealtimeChannel, TextsThatAreNotObjectsEndWithError) {
    // An array, a number, a string, null, non-JSON, a truncated object and an object with trailing
    // text.
    for (const char* text : {"[1]", "42", "\"text\"", "null", "not json", "{\"a\":1", "{\"a\":1} x"}) {
        const std::string id = new_id();
        ASSERT_TRUE(connect(id));
        // Any JSON value may be sent; only objects may arrive.
        if (Json::accept(text)) {
            EXPECT_EQ(realtime_send("main", id, text), true) << text;
        }
        ASSERT_TRUE(send(id, {{"type", "say"}, {"text", text}}));
        EXPECT_EQ(events.final_status(id), "error") << text;
        EXPECT_TRUE(events.messages(id).empty()) << text;
    }
}

TEST_F(RealtimeChannel, NestingDeeperThanTheReadersBoundEndsWithError) {
    // An object whose "v" nests arrays to the given total depth (the object itself is level one); the
    // deepest one fits in what a page may send (64 KiB) and is deep enough to break a recursive copy.
    auto deep = [](std::size_t depth) {
        // depth d gives d - 1 brackets each way; depth 3 gives {"type":"deep","v":[[]]}, and depth
        // 30,000 gives 60,018 bytes.
        return R"({"type":"deep","v":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    for (std::size_t depth : {zarvel::json::kMaxDepth, zarvel::json::kMaxDepth + 1, std::size_t{30'000}}) {
        const std::string id = new_id();
        ASSERT_TRUE(connect(id));
        ASSERT_TRUE(send(id, {{"type", "say"}, {"text", deep(depth)}}));
        // Up to kMaxDepth the object arrives; past it the connection ends with "error" and nothing
        // is delivered.
        if (depth <= zarvel::json::kMaxDepth) {
            ASSERT_TRUE(events.message(id, [](const Json& e) { return is_type(e, "deep"); })) << depth;
            ASSERT_TRUE(realtime_close("main", id));
            EXPECT_EQ(events.final_status(id), "closed");
        } else {
            EXPECT_EQ(events.final_status(id), "error") << depth;
            EXPECT_TRUE(events.messages(id).empty()) << depth;
        }
    }
}

TEST_F(RealtimeChannel, ControlAndBinaryFramesMakeNoEvents) {
    const std::string id = new_id();
    ASSERT_TRUE(connect(id));
    // Standin sends a binary frame, a pong frame and a ping frame, each followed by an "after-…"
    // text, the only messages expected.
    ASSERT_TRUE(send(id, {{"type", "binary"}}));
    ASSERT_TRUE(send(id, {{"type", "pong-frame"}}));
    ASSERT_TRUE(send(id, {{"type", "ping-frame"}, {"payload", "abc"}}));
    // Waiting for "after-ping" makes sure the ping was handled before the report is asked for.
    ASSERT_TRUE(events.message(id, [](const Json& e) { return is_type(e, "after-ping"); }));
    ASSERT_TRUE(send(id, {{"type", "report"}}));
    // The stand-in's ping was answered with its payload.
    EXPECT_EQ(nth_report(events, id, 1).value("last_pong", Json()), "abc");
    std::vector<std::string> types;
    for (const auto& m : events.messages(id)) types.push_back(m.value("type", ""));
    // Only the texts surfaced, in the order sent; the three frames made no message events.
    EXPECT_EQ(types, (std::vector<std::string>{"after-binary", "after-pong", "after-ping", "report"}));
    // Still only "connected": none of these frames ended the connection.
    EXPECT_EQ(events.statuses(id), std::vector<std::string>{"connected"});
}

TEST_F(RealtimeChannel, EveryWayAConnectionEnds) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> end;
        const char* status;
        const char* stand_in_saw;  // how the stand-in saw it end ("" when it does not matter)
    };
    // Endings started on this side show in standin's log as "close-frame"; the backend's own
    // endings show as server-close, server-drop or server-reset.
    const Case cases[] = {
        {"closed by id", [](const std::string& id) { ASSERT_TRUE(realtime_close("main", id)); }, "closed",
         "close-frame"},
        {"a newer connection", [this](const std::string&) { ASSERT_TRUE(connect(new_id())); }, "closed",
         "close-frame"},
        {"sign-out", [](const std::string&) { ASSERT_TRUE(api::clear_session_command("main")); }, "closed",
         "close-frame"},
        {"sign-in", [this](const std::string&) { sign_in(); }, "closed", "close-frame"},
        {"the backend's close frame",
         [this](const std::string& id) {
             // Standin sends a close frame of its own.
             ASSERT_TRUE(send(id, {{"type", "close"}}));
         },
         "closed", "server-close"},
        {"the end of the stream",
         [this](const std::string& id) {
             // Standin ends the stream without a close frame, which still counts as "closed".
             ASSERT_TRUE(send(id, {{"type", "drop"}}));
         },
         "closed", "server-drop"},
        {"a read error",
         [this](const std::string& id) {
             // Standin resets the connection, so the read fails and the status is "error".
             ASSERT_TRUE(send(id, {{"type", "reset"}}));
         },
         "error", "server-reset"},
    };
    for (const auto& c : cases) {
        // Signing in again each case is needed because the sign-out case clears the session and
        // connect refuses without one.
        sign_in();
        const std::string id = new_id();
        ASSERT_TRUE(connect(id)) << c.name;
        // Taken before c.end runs, so a newer connection made by the "a newer connection" case
        // does not move which log entry is checked.
        const std::size_t index = connections().size() - 1;
        c.end(id);
        EXPECT_EQ(events.final_status(id), c.status) << c.name;
        // The connection is gone from the registry.
        EXPECT_EQ(realtime_send("main", id, "{}"), false) << c.name;
        std::string end;
        // Standin fills "end" only once its side of the close is done, so it is polled up to 2000
        // times at 5 ms.
        for (int i = 0; i < 2000 && end.empty(); ++i) {
            end = connections().at(index).at("end").get<std::string>();
            if (end.empty()) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(end, c.stand_in_saw) << c.name;
        // Exactly one ending after "connected": no duplicate or late status.
        EXPECT_EQ(events.statuses(id), (std::vector<std::string>{"connected", c.status})) << c.name;
    }
}

TEST_F(RealtimeChannel, AReconnectWithTheActiveIdKeepsTheNewConnection) {
    const std::string id = new_id();
    ASSERT_TRUE(connect(id));
    // A second connect with the same active id replaces the first connection instead of being
    // refused.
    ASSERT_TRUE(connect(id));
    // The first ends with "closed"; the second stays.
    EXPECT_EQ(events.final_status(id), "closed");
    auto count = [&](const char* s) {
        const auto all = events.statuses(id);
        return std::count(all.begin(), all.end(), s);
    };
    EXPECT_EQ(count("connected"), 2);
    ASSERT_TRUE(send(id, {{"type", "echo"}, {"payload", {{"still", "here"}}}}));
    EXPECT_TRUE(events.message(id, [](const Json& e) { return e.contains("still"); }));
    // After the echo there is still only one "closed", so the ending above was the first
    // connection's and the second still works.
    EXPECT_EQ(count("closed"), 1);
    // The stand-in records how the first connection ended once its side of the close is done.
    Json seen = connections();
    // The size check guards the index; "end" of the second-newest entry is polled until standin
    // fills it.
    for (int i = 0; i < 2000 && seen.size() >= 2 && seen[seen.size() - 2].at("end") == ""; ++i) {
        std::this_thread::sleep_for(5ms);
        seen = connections();
    }
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].at("end"), "close-frame");
    EXPECT_EQ(seen.back().at("end"), "");
    ASSERT_TRUE(realtime_close("main", id));
    // finals = 2 because this id already ended once; waiting for one ending would return at once
    // with the earlier "closed".
    EXPECT_EQ(events.final_status(id, 2), "closed");
}

TEST_F(RealtimeChannel, SendTakesJsonTextsUpTo64KiB) {
    const std::string id = new_id();
    ASSERT_TRUE(connect(id));
    // A quoted string of kMaxOutgoingMessage - 2 x's is exactly kMaxOutgoingMessage bytes; one
    // more x goes over and is refused.
    const std::string exact = "\"" + std::string(kMaxOutgoingMessage - 2, 'x') + "\"";
    EXPECT_EQ(realtime_send("main", id, exact), true);
    EXPECT_EQ(realtime_send("main", id, "\"" + std::string(kMaxOutgoingMessage - 1, 'x') + "\""), false);
    EXPECT_EQ(realtime_send("main", id, "{\"a\":"), false);
    // Whitespace around valid JSON is accepted and sent unchanged: standin records 4 bytes for it
    // below.
    EXPECT_EQ(realtime_send("main", id, " [] "), true);
    EXPECT_EQ(realtime_send("main", new_id(), "{}"), false);
    // Only the "main" window may send or close; any other window label gets this error.
    EXPECT_EQ(realtime_send("zarvel-tray-panel", id, "{}").error(),
              "Zarvel account commands are only available in the main window");
    EXPECT_EQ(realtime_close("zarvel-tray-panel", id).error(),
              "Zarvel account commands are only available in the main window");
    // Closing an id that is neither pending nor active is no error and reports nothing.
    const std::string unknown = new_id();
    EXPECT_TRUE(realtime_close("main", unknown));
    ASSERT_TRUE(send(id, {{"type", "report"}}));
    // The report's arrival shows standin already handled the earlier texts on this ordered
    // connection before its log is read.
    ASSERT_FALSE(nth_report(events, id, 1).is_null());
    // The stand-in received the 65,536-byte text whole, in order.
    const Json messages = connections().back().at("messages");
    ASSERT_GE(messages.size(), 3u);
    // Only the two accepted texts reached standin: the exact-size one first, then " [] " at 4
    // bytes.
    EXPECT_EQ(messages[0].at("size"), kMaxOutgoingMessage);
    EXPECT_EQ(messages[1].at("size"), 4);
    EXPECT_TRUE(events.statuses(unknown).empty());
}

TEST_F(RealtimeChannel, ConnectRefusals) {
    EXPECT_EQ(realtime_connect_wait("zarvel-tray-panel", new_id(), services()).error(),
              "Zarvel account commands are only available in the main window");
    // Text that is not a UUID is refused before any network work.
    EXPECT_EQ(connect("not-a-uuid").error(), "Invalid Zarvel realtime connection ID");
    // Every written form of a UUID is an id; the text itself names the connection.
    const std::string braces = "{" + new_id() + "}";
    ASSERT_TRUE(connect(braces));
    EXPECT_EQ(events.statuses(braces), std::vector<std::string>{"connected"});

    // A handshake answer without a subprotocol, or with one the client did not offer, is refused.
    for (const char* how : {"no-protocol", "unoffered"}) {
        script_handshake(how);
        EXPECT_EQ(connect(new_id()).error(), "Could not connect to Zarvel realtime") << how;
    }
    RealtimeTimings quick;
    // With a 300 ms limit the stalled handshake times out instead of waiting.
    quick.connect_limit = 300ms;
    script_handshake("stall");
    const std::string stalled = new_id();
    EXPECT_EQ(connect(stalled, services(quick)).error(), "Zarvel realtime connection timed out");
    // The attempt left nothing pending behind.
    ASSERT_TRUE(connect(stalled));

    auto elsewhere = services();
    {
        asio::io_context io;
        // Binding to port 0 takes a free port; closing the acceptor leaves nothing listening
        // there, so the connect is refused.
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = a.local_endpoint().port();
        a.close();
        elsewhere->realtime_origin = [port] { return "http://127.0.0.1:" + std::to_string(port); };
    }
    EXPECT_EQ(connect(new_id(), elsewhere).error(), "Could not connect to Zarvel realtime");
    // An origin with a path is refused before connecting.
    elsewhere->realtime_origin = [] { return std::string("https://core.example.com/api"); };
    EXPECT_EQ(connect(new_id(), elsewhere).error(), "Zarvel realtime URL must be an http(s) or ws(s) origin");

    ASSERT_TRUE(api::clear_session_command("main"));
    EXPECT_EQ(connect(new_id()).error(), "Sign in to Zarvel before connecting realtime");
    // The sign-out closed the active connection.
    EXPECT_EQ(events.final_status(stalled), "closed");
}

TEST_F(RealtimeChannel, WhatHappensWhileTheHandshakeIsUnderWay) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> meanwhile;
        const char* error;
    };
    const Case cases[] = {
        {"the same id again",
         [this](const std::string& id) {
             // The same id cannot start a second connect while one is pending; closing it then
             // cancels the pending handshake.
             EXPECT_EQ(connect(id).error(), "Zarvel realtime connection is already pending");
             ASSERT_TRUE(realtime_close("main", id));
         },
         "Zarvel realtime connection was cancelled"},
        {"sign-out", [](const std::string&) { ASSERT_TRUE(api::clear_session_command("main")); },
         "Zarvel session changed during realtime connection"},
        {"another sign-in", [this](const std::string&) { sign_in(); },
         "Zarvel session changed during realtime connection"},
    };
    for (const auto& c : cases) {
        // Each case needs its own session, since two of the cases end or replace it.
        sign_in();
        const std::string id = new_id();
        const std::size_t before = connections().size();
        // The 700 ms handshake delay leaves time for c.meanwhile to act while the connect is still
        // pending.
        script_handshake("normal", 700);
        std::promise<Status> done;
        auto result = done.get_future();
        // The callback form returns at once; the future carries its Status once the attempt ends.
        realtime_connect("main", id, services(), [&done](Status s) { done.set_value(std::move(s)); });
        // Waiting until standin sees the handshake ensures meanwhile acts during the handshake,
        // not before it starts.
        ASSERT_TRUE(stand_in_saw(before + 1)) << c.name;
        c.meanwhile(id);
        const Status s = result.get();
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name;
        // A failed connect reports nothing but its answer, and leaves nothing behind.
        EXPECT_TRUE(events.statuses(id).empty()) << c.name;
        EXPECT_EQ(realtime_send("main", id, "{}"), false);
    }
}

TEST_F(RealtimeChannel, SecureSocketsCheckTheBackendsCertificate) {
    zarvel::test::TempDir dir;
    zarvel::test::TestCa ca(dir.path() / "ca");
    const auto right = ca.issue("core", {"IP:127.0.0.1", "DNS:localhost"});
    const auto other = ca.issue("other", {"DNS:other.test"});
    const std::string plain = standin.origin();
    // The port is the digits after the last ':' of standin's plain origin.
    const auto stand_in_port = static_cast<std::uint16_t>(std::stoi(plain.substr(plain.rfind(':') + 1)));
    // Both forwarders present their certificates and pass the traffic on to standin's plain port.
    zarvel::test::TlsForwarder front(right, stand_in_port), wrong_name(other, stand_in_port);

    auto trusted = services();
    // The test authority's file is added to the trusted roots only for these services.
    trusted->extra_ca_file = ca.ca_file().string();
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        // The lambda captures host by reference, which holds because it is used only within this
        // iteration's connect.
        trusted->realtime_origin = [&] { return "https://" + host + ":" + std::to_string(front.port()); };
        const std::string id = new_id();
        ASSERT_TRUE(connect(id, trusted)) << host;
        ASSERT_TRUE(send(id, {{"type", "echo"}, {"payload", {{"over", "tls"}}}}));
        EXPECT_TRUE(events.message(id, [](const Json& e) { return e.contains("over"); })) << host;
        ASSERT_TRUE(realtime_close("main", id));
        EXPECT_EQ(events.final_status(id), "closed");
    }
    // A certificate from an authority nobody trusts, or for another name, is refused.
    auto untrusted = services();
    untrusted->realtime_origin = [&] { return "https://127.0.0.1:" + std::to_string(front.port()); };
    EXPECT_EQ(connect(new_id(), untrusted).error(), "Could not connect to Zarvel realtime");
    trusted->realtime_origin = [&] { return "https://127.0.0.1:" + std::to_string(wrong_name.port()); };
    EXPECT_EQ(connect(new_id(), trusted).error(), "Could not connect to Zarvel realtime");
}

}  // namespace
}  // namespace zarvel::realtime
