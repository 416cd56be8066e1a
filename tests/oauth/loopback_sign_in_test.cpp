// The account-linking listener against real loopback sockets, with short timings.
#include "desktop/src/oauth/loopback_sign_in.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/asio.hpp"

namespace zarvel::oauth {
namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Binding port 0 lets the system pick a free port. The acceptor is destroyed on return, which
// leaves the port unbound for the test to use.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// What the flow did: the URLs it opened and the events it emitted.
struct Recorder {
    // Guards opened and events. open_url and emit lock it because the listener may call them from
    // another thread.
    std::mutex m;
    // Notified on each emit, so wait_events can wake as soon as enough events have arrived.
    std::condition_variable cv;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, json::Json>> events;
    // Returned by every open_url call. A default Status counts as success, so the browser "opens".
    Status open_result;

    SignInServices services() {
        SignInServices s;
        s.open_url = [this](const std::string& url) {
            std::lock_guard l(m);
            opened.push_back(url);
            return open_result;
        };
        s.emit = [this](const std::string& event, const json::Json& payload) {
            std::lock_guard l(m);
            events.emplace_back(event, payload);
            cv.notify_all();
        };
        return s;
    }
    std::vector<std::pair<std::string, json::Json>> wait_events(std::size_t n) {
        std::unique_lock l(m);
        // Waits at most 20 seconds and returns whatever arrived, even on timeout. The caller's
        // size check then reports a missing event.
        cv.wait_for(l, std::chrono::seconds(20), [&] { return events.size() >= n; });
        return events;
    }
    std::size_t event_count() {
        std::lock_guard l(m);
        return events.size();
    }
};

// Short poll and bind-retry periods keep the tests quick. The 300 ms read limit answers a silent
// connection soon. The 60 s lifetime outlasts every test.
LoopbackSettings fast(std::uint16_t port) {
    LoopbackSettings s;
    s.port = port;
    s.poll_every = std::chrono::milliseconds(10);
    s.bind_retry_every = std::chrono::milliseconds(10);
    s.read_limit = std::chrono::milliseconds(300);
    s.lifetime = std::chrono::seconds(60);
    return s;
}

// Sends raw bytes to the listener and reads its whole reply; nothing when the connection is refused.
std::optional<std::string> talk(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return std::nullopt;
    // An empty request sends nothing, so the listener hits its read limit instead of parsing.
    if (!request.empty()) asio::write(s, asio::buffer(request), ec);
    std::string reply;
    std::array<char, 4096> buf;
    // Reads until any error, end of stream included. The listener closes each connection after its
    // reply.
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        reply.append(buf.data(), n);
    }
    return reply;
}

std::string http_get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Whether something still listens on the port, waiting up to a few seconds for it to go away.
bool port_freed(std::uint16_t port) {
    // 400 tries at 10 ms each allow about four seconds. Only connection_refused counts as freed,
    // because a successful connect means the port still listens.
    for (int i = 0; i < 400; ++i) {
        asio::io_context io;
        tcp::socket s(io);
        error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec == asio::error::connection_refused) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Its state s1 is the value that callbacks must echo to be served.
constexpr const char* kUrl = "https://github.com/login/oauth/authorize?client_id=c&state=s1";
const std::string kNotFound = not_found_reply();

TEST(LoopbackSignIn, ReadsTheRequestLine) {
    struct Case {
        const char* request;
        bool callback;
        const char* query;
    };
    const Case cases[] = {
        {"GET /oauth/callback?code=a&state=b HTTP/1.1\r\nHost: x\r\n\r\n", true, "code=a&state=b"},
        {"GET /oauth/callback HTTP/1.1\r\n", true, ""},
        {"GET\t/oauth/callback?%41=1", true, "%41=1"},
        {"GET /oauth/callback/?code=a HTTP/1.1\r\n", false, "code=a"},
        {"POST /oauth/callback?code=a HTTP/1.1\r\n", false, "code=a"},
        {"get /oauth/callback HTTP/1.1\r\n", false, ""},
        {"GET /favicon.ico HTTP/1.1\r\n", false, ""},
        {"", false, ""},
    };
    // The method must be exactly "GET", and the path exactly "/oauth/callback". A tab also
    // separates them, and the query is kept raw with its percent escapes. The query is extracted
    // even when the request is not the callback.
    for (const auto& c : cases) {
        const auto r = read_callback_request(c.request);
        EXPECT_EQ(r.is_callback, c.callback) << c.request;
        EXPECT_EQ(r.query, c.query) << c.request;
    }
}

TEST(LoopbackSignIn, PicksThePageByTheErrorPieces) {
    // Both page lengths are fixed; 269 reappears as the Content-Length below.
    EXPECT_EQ(kAllSetPage.size(), 269u);
    EXPECT_EQ(kNotCompletedPage.size(), 283u);
    const std::string all_set = std::string(kAllSetPage);
    const std::string not_completed = std::string(kNotCompletedPage);
    EXPECT_TRUE(callback_reply("code=abc&state=xyz").ends_with("\r\n\r\n" + all_set));
    // Only a parameter named exactly "error" selects the not-completed page, so "xerror" and an
    // empty query still get the all-set page.
    EXPECT_TRUE(callback_reply("xerror=1&state=x").ends_with(all_set));
    EXPECT_TRUE(callback_reply("").ends_with(all_set));
    EXPECT_TRUE(callback_reply("error=access_denied&state=xyz").ends_with(not_completed));
    // An error parameter with an empty value still counts as an error.
    EXPECT_TRUE(callback_reply("state=x&error=").ends_with(not_completed));
    EXPECT_EQ(callback_reply("code=1"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 269\r\nConnection: close\r\n\r\n" +
                  all_set);
    EXPECT_EQ(kNotFound,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 9\r\nConnection: close\r\n\r\nNot found");
}

TEST(LoopbackSignIn, ServesOnlyTheMatchingCallbackAndThenStops) {
    const auto port = free_port();
    Recorder rec;
    // The host is given in mixed case and the query has a space. The URL opened below shows both
    // normalised.
    ASSERT_TRUE(start_oauth("https://GitHub.com/login/oauth/authorize?state=s1&scope=a b", rec.services(),
                            fast(port)));
    {
        std::lock_guard l(rec.m);
        // The browser gets the checked URL's serialisation, not the text as passed.
        ASSERT_EQ(rec.opened,
                  std::vector<std::string>{"https://github.com/login/oauth/authorize?state=s1&scope=a%20b"});
    }
    // Not the callback: 404, and the flow goes on.
    EXPECT_EQ(talk(port, http_get("/favicon.ico")), kNotFound);
    // A POST and a trailing slash both fail the request-line check, as in ReadsTheRequestLine.
    EXPECT_EQ(talk(port, "POST /oauth/callback?code=a&state=s1 HTTP/1.1\r\n\r\n"), kNotFound);
    EXPECT_EQ(talk(port, http_get("/oauth/callback/?code=a&state=s1")), kNotFound);
    // A callback that is not of this sign-in (another state, or none): refused, the flow goes on.
    EXPECT_EQ(talk(port, http_get("/oauth/callback?code=evil&state=s2")), kNotFound);
    EXPECT_EQ(talk(port, http_get("/oauth/callback?code=evil")), kNotFound);
    // A connection that sends nothing within the read limit.
    EXPECT_EQ(talk(port, ""), kNotFound);
    // None of the refused requests emitted an event.
    EXPECT_EQ(rec.event_count(), 0u);

    const auto reply = talk(port, http_get("/oauth/callback?code=abc&state=s1&x=%2F"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(reply->ends_with(std::string(kAllSetPage)));
    const auto events = rec.wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "oauth_callback");
    // The payload is the raw query string, with "%2F" left unescaped.
    EXPECT_EQ(events[0].second, json::Json("code=abc&state=s1&x=%2F"));
    // One-shot: the port is closed after the served callback.
    EXPECT_TRUE(port_freed(port));
    EXPECT_EQ(rec.event_count(), 1u);
}

TEST(LoopbackSignIn, ReportsAProviderErrorWithTheNotCompletedPage) {
    const auto port = free_port();
    Recorder rec;
    ASSERT_TRUE(start_oauth(kUrl, rec.services(), fast(port)));
    const auto reply = talk(port, http_get("/oauth/callback?error=access_denied&state=s1"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with(std::string(kNotCompletedPage)));
    EXPECT_EQ(rec.wait_events(1).at(0).second, json::Json("error=access_denied&state=s1"));
}

// A cancel raises the flow counter by one and releases the port without emitting anything.
TEST(LoopbackSignIn, CancelEndsTheWaitSilently) {
    const auto port = free_port();
    Recorder rec;
    ASSERT_TRUE(start_oauth(kUrl, rec.services(), fast(port)));
    const auto before = oauth_flow_counter();
    cancel_oauth();
    EXPECT_EQ(oauth_flow_counter(), before + 1);
    EXPECT_TRUE(port_freed(port));
    EXPECT_EQ(rec.event_count(), 0u);
    // With no flow running, a cancel changes nothing else.
    cancel_oauth();
}

TEST(LoopbackSignIn, ANewSignInTakesThePortOver) {
    const auto port = free_port();
    Recorder first, second;
    ASSERT_TRUE(start_oauth(kUrl, first.services(), fast(port)));
    // Starting on the same port replaces the first flow, so only the second state is served and
    // only the second recorder hears of it.
    ASSERT_TRUE(start_oauth("https://discord.com/oauth2/authorize?state=s2", second.services(), fast(port)));
    // The old flow's state is no longer served; the new one's is.
    EXPECT_EQ(talk(port, http_get("/oauth/callback?code=a&state=s1")), kNotFound);
    const auto reply = talk(port, http_get("/oauth/callback?code=b&state=s2"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(second.wait_events(1).at(0).second, json::Json("code=b&state=s2"));
    EXPECT_EQ(first.event_count(), 0u);
}

TEST(LoopbackSignIn, AnImmediateSecondSignInBindsAgain) {
    const auto port = free_port();
    // After each served callback the port is released in time for the next round's start to bind
    // it again.
    for (int round = 0; round < 2; ++round) {
        Recorder rec;
        ASSERT_TRUE(start_oauth(kUrl, rec.services(), fast(port))) << round;
        ASSERT_TRUE(talk(port, http_get("/oauth/callback?code=r&state=s1")));
        ASSERT_EQ(rec.wait_events(1).size(), 1u) << round;
    }
}

// URL checks run before the running flow is touched. The counter stays the same, and the first
// flow still serves its callback.
TEST(LoopbackSignIn, RefusedUrlsLeaveARunningFlowAlone) {
    const auto port = free_port();
    Recorder rec;
    ASSERT_TRUE(start_oauth(kUrl, rec.services(), fast(port)));
    const auto counter = oauth_flow_counter();
    Recorder other;
    // The checks run in this order: the https scheme, then the host, then the presence of a state
    // parameter.
    EXPECT_EQ(start_oauth("http://github.com/?state=s1", other.services(), fast(port)).error(),
              "Sign-in URL must use https");
    EXPECT_EQ(start_oauth("https://api.github.com/?state=s1", other.services(), fast(port)).error(),
              "Refusing to open an unexpected sign-in host: api.github.com");
    EXPECT_EQ(start_oauth("https://github.com/login", other.services(), fast(port)).error(),
              "Sign-in URL must carry a state parameter");
    EXPECT_EQ(oauth_flow_counter(), counter);
    ASSERT_TRUE(talk(port, http_get("/oauth/callback?code=c&state=s1")));
    EXPECT_EQ(rec.wait_events(1).size(), 1u);
}

// Failing to open the browser is returned as an error, but the listener is already up and still
// serves the callback.
TEST(LoopbackSignIn, ABrowserThatWillNotOpenStillLeavesTheListener) {
    const auto port = free_port();
    Recorder rec;
    rec.open_result = fail("no browser");
    EXPECT_EQ(start_oauth(kUrl, rec.services(), fast(port)).error(),
              "Could not open the browser: no browser");
    ASSERT_TRUE(talk(port, http_get("/oauth/callback?code=d&state=s1")));
    EXPECT_EQ(rec.wait_events(1).at(0).second, json::Json("code=d&state=s1"));
}

// The holder acceptor keeps the port busy for the whole test.
TEST(LoopbackSignIn, APortHeldByAnotherProgramIsReported) {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = holder.local_endpoint().port();
    Recorder rec;
    auto settings = fast(port);
    // bind_retry_for bounds how long the binding is retried before the start gives up.
    settings.bind_retry_for = std::chrono::milliseconds(100);
    const auto r = start_oauth(kUrl, rec.services(), settings);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not start the local sign-in listener on 127.0.0.1:" +
                                      std::to_string(port) + " (already in use?): "))
        << r.error();
    std::lock_guard l(rec.m);
    // No URL was opened, because the listener could not start before the browser step.
    EXPECT_TRUE(rec.opened.empty());
}

}  // namespace
}  // namespace zarvel::oauth
