/*
 * Keeps one WebSocket connection to the media service on a private thread and turns it into
 * blocking request-and-answer calls. open parses the address, prepares a plain or TLS stream, runs
 * the run coroutine on its own io_context and waits for the handshake, then sends the join.
 * request tags each message with a fresh req id, parks a promise in pending and posts the text to
 * the io thread. on_message resolves that promise when an ack or error carries the same req. mutex
 * guards what both threads touch; outbox and writing are used only on the io thread.
 */
#include "media/zarvel-screen-endpoint/room_link.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include "common/asio.hpp"

#include "common/json.hpp"

namespace zarvel::endpoint {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Url {
    bool tls = false;
    std::string host, port, target;
};

// Accepts only ws and wss, with port 80 or 443 by default. An authority of host:9000 followed by
// ?a=1 gives host host, port 9000 and target /?a=1. A user part with @, an unclosed bracket, or an
// empty host or port is rejected.
std::optional<Url> parse_url(const std::string& url) {
    Url u;
    std::string rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
        u.port = "80";
    } else if (url.starts_with("wss://")) {
        rest = url.substr(6);
        u.tls = true;
        u.port = "443";
    } else {
        return std::nullopt;
    }
    auto slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target.front() == '?') u.target = "/" + u.target;
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    // Brackets mark an IPv6 literal, whose colons must not be read as a port separator; only a
    // colon may follow the closing bracket.
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            u.port = authority.substr(close + 2);
        }
    } else {
        // The last colon splits off the port, so a trailing colon leaves an empty port and the
        // address fails below.
        auto colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) u.port = authority.substr(colon + 1);
    }
    if (u.host.empty() || u.port.empty()) return std::nullopt;
    return u;
}

}  // namespace

struct RoomLink::Impl : std::enable_shared_from_this<RoomLink::Impl> {
    // Held by pointer so that shutdown can destroy the context after the thread has stopped.
    std::unique_ptr<asio::io_context> io_owner = std::make_unique<asio::io_context>();
    asio::io_context& io = *io_owner;
    ssl::context tls{ssl::context::tls_client};
    std::optional<websocket::stream<beast::tcp_stream>> plain;
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
    std::thread thread;

    mutable std::mutex mutex;
    Json room_state;
    std::map<std::uint64_t, std::promise<Result<Json>>> pending;
    std::uint64_t next_req = 1;
    bool open = false;
    bool ended = false;
    std::deque<std::string> outbox;
    bool writing = false;

    template <class F>
    void with_stream(F&& f) {
        if (plain)
            f(*plain);
        else
            f(*secure);
    }

    // Rejects every waiting request at once, so callers don't sit out their timeout. It also marks
    // the link closed, so new requests fail immediately.
    void fail_all(const std::string& why) {
        std::lock_guard l(mutex);
        open = false;
        ended = true;
        for (auto& [k, p] : pending) p.set_value(fail(why));
        pending.clear();
    }

    void on_message(const std::string& text) {
        auto msg = json::parse_strict(text);
        if (!msg || !msg->is_object()) return;
        const Json* type = json::member(*msg, "type");
        if (!type || !type->is_string()) return;
        std::lock_guard l(mutex);
        // Both room pushes and acks may carry a room; either one replaces the whole snapshot.
        if (const Json* room = json::member(*msg, "room"); room && (*type == "room" || *type == "ack"))
            room_state = *room;
        if (*type == "ack" || *type == "error") {
            const Json* req = json::member(*msg, "req");
            auto id = req ? json::as_u64(*req) : std::nullopt;
            if (!id) return;
            auto it = pending.find(*id);
            if (it == pending.end()) return;
            if (*type == "ack") {
                it->second.set_value(*msg);
            } else {
                const Json* m = json::member(*msg, "message");
                it->second.set_value(
                    fail(m && m->is_string() ? m->get<std::string>() : "Media service error"));
            }
            pending.erase(it);
        }
    }

    template <class Ws>
    asio::awaitable<void> run(Ws& ws, Url url, std::promise<Result<void>> opened) {
        bool reported = false;
        try {
            tcp::resolver resolver(io);
            auto found = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
            // The 8 s limit covers only connecting and the TLS handshake; after that the
            // WebSocket's suggested client timeouts apply.
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(8));
            co_await beast::get_lowest_layer(ws).async_connect(found, asio::use_awaitable);
            if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
                if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str()))
                    throw std::runtime_error("TLS server name");
                ws.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
                co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
            }
            beast::get_lowest_layer(ws).expires_never();
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            co_await ws.async_handshake(url.host + ":" + url.port, url.target, asio::use_awaitable);
            {
                std::lock_guard l(mutex);
                open = true;
            }
            // reported ensures the opened promise gets exactly one value: success here, or the
            // failure set in the catch.
            reported = true;
            opened.set_value({});
            // Reads until an error or a closed socket throws; that exception is the only way out
            // of the loop.
            for (;;) {
                beast::flat_buffer buffer;
                co_await ws.async_read(buffer, asio::use_awaitable);
                on_message(beast::buffers_to_string(buffer.data()));
            }
        } catch (const std::exception& e) {
            if (!reported)
                opened.set_value(fail(std::string("Media service connection failed: ") + e.what()));
        }
        fail_all("Media service connection closed");
    }

    void start_write() {
        // Only one async_write may be outstanding, so later texts wait in outbox. The front text
        // stays in the deque until its write completes, which keeps the buffer alive.
        if (writing || outbox.empty()) return;
        writing = true;
        auto self = shared_from_this();
        with_stream([&](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(outbox.front()), [self](beast::error_code ec, std::size_t) {
                self->writing = false;
                self->outbox.pop_front();
                if (ec) {
                    // A failed write drops the queued texts; requests waiting on them end by their
                    // timeout.
                    self->outbox.clear();
                    return;
                }
                self->start_write();
            });
        });
    }

    void send(std::string text) {
        // Posting moves the queue work onto the io thread, so outbox and writing need no lock.
        asio::post(io, [self = shared_from_this(), text = std::move(text)]() mutable {
            self->outbox.push_back(std::move(text));
            self->start_write();
        });
    }

    void shutdown() {
        // Closing the TCP layer makes the pending read fail, so the coroutine ends and io.run can
        // return for the join.
        asio::post(io, [self = shared_from_this()] {
            self->with_stream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
        });
        if (thread.joinable()) thread.join();
        // Handlers still queued hold references to this record; drop them with the streams and the context.
        plain.reset();
        secure.reset();
        io_owner.reset();
    }
};

Result<std::unique_ptr<RoomLink>> RoomLink::open(const std::string& url, Json join,
                                                 std::chrono::milliseconds timeout) {
    auto parsed = parse_url(url);
    if (!parsed) return fail("Invalid media service address");
    auto impl = std::make_shared<Impl>();
    if (parsed->tls) {
        impl->tls.set_default_verify_paths();
        impl->tls.set_verify_mode(ssl::verify_peer);
        impl->secure.emplace(impl->io, impl->tls);
    } else {
        impl->plain.emplace(impl->io);
    }
    // Each wait uses the full timeout, so connecting plus joining can take up to twice it.
    std::promise<Result<void>> opened;
    auto opened_future = opened.get_future();
    impl->with_stream([&](auto& ws) {
        asio::co_spawn(impl->io, impl->run(ws, *parsed, std::move(opened)), asio::detached);
    });
    // The thread holds a raw pointer; the returned link owns the record, and close joins the
    // thread before releasing it.
    impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
    std::unique_ptr<RoomLink> link(new RoomLink(impl));
    if (opened_future.wait_for(timeout) != std::future_status::ready) {
        link->close();
        return fail("Media service connection timed out");
    }
    if (auto r = opened_future.get(); !r) {
        link->close();
        return std::unexpected(r.error());
    }
    join["type"] = "join";
    // The join is an ordinary request, so a service error message becomes the failure reason.
    auto accepted = link->request(std::move(join), timeout);
    if (!accepted) {
        link->close();
        return std::unexpected(accepted.error());
    }
    return link;
}

RoomLink::~RoomLink() {
    close();
}

Result<Json> RoomLink::request(Json message, std::chrono::milliseconds timeout) {
    std::future<Result<Json>> answer;
    std::uint64_t id;
    {
        std::lock_guard l(impl_->mutex);
        if (!impl_->open) return fail("Media service connection closed");
        id = impl_->next_req++;
        // The promise is registered before sending, so an answer that arrives quickly still finds
        // it.
        answer = impl_->pending[id].get_future();
    }
    message["req"] = id;
    impl_->send(json::dump(message));
    if (answer.wait_for(timeout) != std::future_status::ready) {
        std::lock_guard l(impl_->mutex);
        // Once the entry is erased, on_message ignores a late answer.
        impl_->pending.erase(id);
        return fail("Media service did not answer");
    }
    return answer.get();
}

Json RoomLink::room() const {
    std::lock_guard l(impl_->mutex);
    // Returns a copy taken under the lock, so callers can read it while the io thread replaces it.
    return impl_->room_state;
}

bool RoomLink::connected() const {
    std::lock_guard l(impl_->mutex);
    return impl_->open;
}

void RoomLink::close() {
    if (!impl_) return;
    impl_->shutdown();
    impl_.reset();
}

}  // namespace zarvel::endpoint
