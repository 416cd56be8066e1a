#pragma once
// Account-linking sign-in: the provider's page opens in the default browser, and a one-shot HTTP
// listener on the loopback address takes the browser's return to "/oauth/callback" and hands its
// query to the front end as `oauth_callback`.
//
// Only the callback of the sign-in that was opened is served: the `state` parameter of the opened URL
// is remembered and a callback whose `state` differs gets the not-found reply while the flow goes on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::oauth {

using namespace std::chrono_literals;

struct LoopbackSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 7421;
    std::chrono::milliseconds bind_retry_for = 2s;
    std::chrono::milliseconds bind_retry_every = 50ms;
    std::chrono::milliseconds poll_every = 150ms;
    std::chrono::milliseconds lifetime = 180s;
    std::chrono::milliseconds read_limit = 5s;
};

struct SignInServices {
    // Opens a URL in the user's default browser; the error is the system's text.
    std::function<Status(const std::string& url)> open_url;
    // Emits an event with a JSON payload to every listener.
    std::function<void(const std::string& event, const json::Json& payload)> emit;
};

// The two pages the browser is shown after a served callback.
extern const std::string_view kAllSetPage;
extern const std::string_view kNotCompletedPage;

// The flow counter: zarvel_start_oauth and zarvel_cancel_oauth each add one; a listener serves only
// while the counter still equals its own flow number.
std::uint64_t oauth_flow_counter();
void cancel_oauth();

// zarvel_start_oauth: checks the URL, moves the counter, binds the listener (retrying while the port
// is in use), starts the listener thread and opens the checked URL's serialisation in the browser.
// Blocks for the bind (up to bind_retry_for): run it on the blocking pool.
Status start_oauth(std::string_view url, const SignInServices& services,
                   const LoopbackSettings& settings = {});

// The local HTTP exchange, kept apart from the socket for tests.
struct CallbackRequest {
    bool is_callback = false;  // GET and path "/oauth/callback"
    std::string query;         // everything after the first '?' of the target ("" without one)
};
CallbackRequest read_callback_request(std::string_view request);
// The whole HTTP reply for a served callback with this query (the not-completed page when a piece of
// the query begins with "error="), or the 404 reply.
std::string callback_reply(std::string_view query);
std::string not_found_reply();

}  // namespace zarvel::oauth
