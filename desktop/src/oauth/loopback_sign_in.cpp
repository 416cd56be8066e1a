/*
 * Runs a browser sign-in through a local HTTP listener. start_oauth checks the URL and its state,
 * binds a listener, and hands it to a detached thread before the browser opens. The thread polls a
 * non-blocking acceptor, one request per connection, until a callback with the matching state
 * arrives, its lifetime passes, or the shared flow counter moves on. A served callback gets a page
 * and becomes an "oauth_callback" event with the raw query. Each start and each cancel bumps the
 * counter, which is what stops an older listener.
 */
#include "desktop/src/oauth/loopback_sign_in.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "common/asio.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "desktop/src/oauth/sign_in_url.hpp"

namespace zarvel::oauth {

const std::string_view kAllSetPage =
    "<!doctype html><html><body style=\"font-family:system-ui,sans-serif;background:#181818;color:#f7f7f7;"
    "text-align:center;padding-top:90px\"><h2 style=\"font-weight:600\">All set &#10003;</h2><p "
    "style=\"opacity:.6\">You can close this tab and return to Zarvel.</p></body></html>";
const std::string_view kNotCompletedPage =
    "<!doctype html><html><body style=\"font-family:system-ui,sans-serif;background:#181818;color:#f7f7f7;"
    "text-align:center;padding-top:90px\"><h2 style=\"font-weight:600\">Not completed</h2><p "
    "style=\"opacity:.6\">Nothing changed. You can close this tab and return to Zarvel.</p></body></html>";

namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The newest flow's number; a listener runs only while this still equals its own.
std::atomic<std::uint64_t> g_flow_counter{0};

// "code=a&error=access_denied" counts; "error_description=x" alone and an empty query do not.
bool has_error_piece(std::string_view query) {
    while (true) {
        const auto amp = query.find('&');
        if (query.substr(0, amp).starts_with("error=")) return true;
        if (amp == std::string_view::npos) return false;
        query.remove_prefix(amp + 1);
    }
}

// Decodes bytes as UTF-8 with U+FFFD for every invalid sequence.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) append_utf8(out, decode_utf8(bytes, i));
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One listener of one flow: the listening socket, its flow number, the expected state and the
// services for the event. Owned by the listener thread.
struct Listener {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint64_t flow = 0;
    std::string expected_state;
    SignInServices services;
    LoopbackSettings settings;

    // Serves one connection; true when it was the callback that ends the flow.
    bool serve(tcp::socket& socket) {
        error_code ignored;
        socket.non_blocking(false, ignored);
        std::array<char, 4096> buffer{};
        std::size_t got = 0;
        asio::steady_timer timer(io);
        timer.expires_after(settings.read_limit);
        // The read races read_limit. When the timer wins, it cancels the read, got stays 0 and the
        // client gets the 404. Only the first read's bytes, at most 4096, are parsed.
        timer.async_wait([&](const error_code& ec) {
            if (!ec) socket.cancel(ignored);
        });
        socket.async_read_some(asio::buffer(buffer), [&](const error_code& ec, std::size_t n) {
            got = ec ? 0 : n;
            timer.cancel();
        });
        // The previous run on this io_context stopped once out of work, so it must be restarted.
        io.restart();
        io.run();

        const CallbackRequest request =
            read_callback_request(decode_lossy(std::string_view(buffer.data(), got)));
        bool served = request.is_callback;
        // A missing or different state gets the 404 and leaves the listener waiting.
        if (served) {
            // Only the callback of the sign-in this flow opened.
            const auto state = query_parameter(request.query, "state");
            served = state && *state == expected_state;
            if (!served) diag("oauth", "refused a sign-in callback whose state does not match");
        }
        const std::string reply = served ? callback_reply(request.query) : not_found_reply();
        asio::write(socket, asio::buffer(reply), ignored);  // repeats interrupted writes; failures abandon
        if (served && services.emit) services.emit("oauth_callback", json::Json(request.query));
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        return served;
    }

    void run() {
        // The counter is checked before each accept, and the deadline only while no connection
        // waits, so a cancel lands within one poll_every or after the connection in hand.
        const auto deadline = Clock::now() + settings.lifetime;
        while (g_flow_counter.load() == flow) {
            error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (Clock::now() >= deadline) break;
                std::this_thread::sleep_for(settings.poll_every);
                continue;
            }
            // Closing the acceptor on any exit frees the port for the next flow.
            if (ec) break;
            if (serve(socket)) break;
        }
        error_code ignored;
        acceptor.close(ignored);
    }
};

// Binds the listening socket, retrying while the address is in use.
Result<std::unique_ptr<Listener>> bind_sign_in_listener(const LoopbackSettings& settings) {
    const std::string label = settings.address + ":" + std::to_string(settings.port);
    error_code ec;
    const auto address = asio::ip::make_address(settings.address, ec);
    if (ec)
        return fail("Could not start the local sign-in listener on " + label +
                    " (already in use?): " + ec.message());
    const tcp::endpoint endpoint(address, settings.port);
    const auto deadline = Clock::now() + settings.bind_retry_for;
    auto listener = std::make_unique<Listener>();
    listener->settings = settings;
    while (true) {
        ec.clear();
        auto& a = listener->acceptor;
        a.open(endpoint.protocol(), ec);
        // Lets a new flow bind while connections of the previous one linger in TIME_WAIT; it does not
        // let two sockets listen on the port at once.
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(endpoint, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) break;
        error_code ignored;
        a.close(ignored);
        // Only address_in_use is retried, until bind_retry_for passes. Each failed attempt closes
        // the acceptor so that open can start fresh.
        if (ec == asio::error::address_in_use && Clock::now() < deadline) {
            std::this_thread::sleep_for(settings.bind_retry_every);
            continue;
        }
        return fail("Could not start the local sign-in listener on " + label +
                    " (already in use?): " + ec.message());
    }
    // Non-blocking accept lets run check the counter and the deadline between connections.
    listener->acceptor.non_blocking(true, ec);
    if (ec) {
        error_code ignored;
        listener->acceptor.close(ignored);
        return fail("listener setup failed: " + ec.message());
    }
    return listener;
}

}  // namespace

CallbackRequest read_callback_request(std::string_view request) {
    CallbackRequest out;
    // Only the request line counts, and '\r' is whitespace. "GET /oauth/callback?code=a&state=s
    // HTTP/1.1" is a callback with the query "code=a&state=s", left undecoded.
    const std::string_view line = request.substr(0, request.find('\n'));
    std::size_t i = 0;
    auto next_word = [&]() -> std::string_view {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        return line.substr(start, i - start);
    };
    const std::string_view method = next_word();
    const std::string_view target = next_word();
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    out.is_callback = method == "GET" && path == "/oauth/callback";
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    return out;
}

std::string callback_reply(std::string_view query) {
    const std::string_view page = has_error_piece(query) ? kNotCompletedPage : kAllSetPage;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(page.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += page;
    return out;
}

std::string not_found_reply() {
    return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
           "Connection: close\r\n\r\nNot found";
}

std::uint64_t oauth_flow_counter() {
    return g_flow_counter.load();
}

// The running listener's flow goes stale, so it stops at its next check.
void cancel_oauth() {
    g_flow_counter.fetch_add(1);
}

Status start_oauth(std::string_view url, const SignInServices& services, const LoopbackSettings& settings) {
    auto checked = check_sign_in_url(url, provider_hosts());
    if (!checked) return fail(checked.error());
    const auto state = query_parameter(checked->query.value_or(""), "state");
    if (!state || state->empty()) return fail("Sign-in URL must carry a state parameter");

    // The increment also retires any earlier listener, which may hold the port until its next
    // poll; the bind retry covers that.
    const std::uint64_t flow = g_flow_counter.fetch_add(1) + 1;
    auto bound = bind_sign_in_listener(settings);
    if (!bound) return fail(bound.error());
    std::unique_ptr<Listener> listener = std::move(*bound);
    listener->flow = flow;
    listener->expected_state = *state;
    listener->services = services;
    try {
        // The listener is bound and its thread running before the browser is asked to open the
        // URL.
        std::thread([l = std::move(listener)]() mutable { l->run(); }).detach();
    } catch (const std::exception& e) {
        // The lambda (and with it the listener and its socket) is gone again: the port is free.
        return fail(std::string("listener setup failed: ") + e.what());
    }
    const std::string href = checked->href();
    // When the browser fails to open, the error is returned, but the listener stays until its
    // lifetime ends, a cancel, or another start.
    if (!services.open_url) return fail("Could not open the browser: no opener is available");
    if (auto opened = services.open_url(href); !opened)
        return fail("Could not open the browser: " + opened.error());
    return {};
}

}  // namespace zarvel::oauth
