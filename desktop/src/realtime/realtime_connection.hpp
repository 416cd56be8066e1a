#pragma once
// The realtime websocket over Boost.Beast: one socket task per connection, and the connect that
// makes it. Included by the two units that instantiate it, one per stream type.
#include <memory>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "desktop/src/realtime/realtime_attempt.hpp"
#include "desktop/src/realtime/realtime_message.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame allocator (its own operator new/delete pair) as a
// mismatched pair; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zarvel::realtime::socket_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::string_view kPing = R"({"type":"ping"})";
constexpr std::size_t kWriteBuffer = 16 * 1024;
constexpr std::size_t kReadBuffer = 16 * 1024;

inline void emit_status(const RealtimeServices& sv, const std::string& id, const char* status) {
    if (sv.emit_via_main) sv.emit_via_main(kStatusEvent, {{"connectionId", id}, {"status", status}});
}

template <class Ws>
auto& tcp_layer(Ws& ws) {
    return beast::get_lowest_layer(ws);
}

// One connected socket and its task. Everything runs on the connection's strand.
template <class Ws>
class Connection : public std::enable_shared_from_this<Connection<Ws>> {
public:
    Connection(Strand strand, std::unique_ptr<Ws> ws, std::shared_ptr<ssl::context> tls, std::string id,
               std::string activation, std::shared_ptr<const RealtimeServices> services,
               OutgoingReceiver queue, CancelReceiver cancel)
        : strand_(strand),
          ws_(std::move(ws)),
          tls_(std::move(tls)),
          id_(std::move(id)),
          activation_(std::move(activation)),
          services_(std::move(services)),
          queue_(std::move(queue)),
          cancel_(std::move(cancel)),
          ping_timer_(strand),
          grace_timer_(strand) {
        buffer_.reserve(kReadBuffer);
    }

    // Called on the strand by the connect: "connected" goes out at once, before the connect's answer
    // and before anything the task reports.
    void start() {
        emit_status(*services_, id_, "connected");
        asio::post(strand_, [self = this->shared_from_this()] { self->begin(); });
    }

private:
    void begin() {
        std::weak_ptr<Connection> weak = this->shared_from_this();
        auto notify = [weak, strand = strand_] {
            asio::post(strand, [weak] {
                if (auto self = weak.lock()) self->pump();
            });
        };
        queue_.set_notify(notify);
        cancel_.set_notify(notify);
        next_ping_ = std::chrono::steady_clock::now();
        arm_ping();
        read();
        pump();
    }

    void arm_ping() {
        next_ping_ += services_->timings.ping_every;
        ping_timer_.expires_at(next_ping_);
        ping_timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
            if (ec || self->ending_) return;
            self->ping_due_ = true;
            self->arm_ping();
            self->pump();
        });
    }

    // Serves what is ready, in order: the cancel signal, the outgoing queue, a due ping.
    void pump() {
        if (ending_) return;
        if (!closing_ && cancel_.fired()) closing_ = true;
        if (writing_) return;
        if (closing_) {
            if (!close_sent_) send_close();
            return;
        }
        if (auto message = queue_.try_receive()) {
            write(std::move(*message));
            return;
        }
        if (queue_.finished()) {
            finish(false);
            return;
        }
        if (ping_due_) {
            ping_due_ = false;
            write(std::string(kPing));
        }
    }

    void write(std::string text) {
        writing_ = true;
        auto owned = std::make_shared<std::string>(std::move(text));
        ws_->text(true);
        ws_->async_write(asio::buffer(*owned),
                         [self = this->shared_from_this(), owned](const error_code& ec, std::size_t) {
                             self->writing_ = false;
                             if (self->ending_) return;
                             if (ec) return self->finish(true);
                             self->pump();
                         });
    }

    // A close frame without code or reason; a failure to send it does not matter. The backend's
    // answer is awaited for the grace period at most.
    void send_close() {
        close_sent_ = true;
        grace_timer_.expires_after(services_->timings.close_grace);
        grace_timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
            if (!ec) self->finish(false);
        });
        ws_->async_close(websocket::close_reason{},
                         [self = this->shared_from_this()](const error_code&) { self->finish(false); });
    }

    void read() {
        ws_->async_read(buffer_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(const error_code& ec) {
        if (ending_ || close_sent_) return;
        if (ec) {
            const bool clean = ec == websocket::error::closed || ec == asio::error::eof ||
                               ec == http::error::end_of_stream || ec == ssl::error::stream_truncated;
            return finish(!clean);
        }
        if (ws_->got_text()) {
            const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            auto message = read_incoming_message(text, kMaxIncomingMessage);
            if (!message) return finish(true);
            if (!message->pong)
                hand_on(json::Json{{"connectionId", id_}, {"event", std::move(message->event)}}, text.size());
        }
        // Binary frames are ignored; pings were answered and pongs dropped by the stream itself.
        buffer_.consume(buffer_.size());
        if (waiting_ >= kMaxWaitingMessages || waiting_bytes_ >= kMaxWaitingBytes) {
            // The page is behind: read again once it has caught up halfway.
            paused_ = true;
            if (pauses_++ == 0)
                diag("realtime", "the page is behind the backend's messages; reading waits until it catches up");
            return;
        }
        read();
    }

    void hand_on(json::Json payload, std::size_t bytes) {
        if (services_->emit_message) {
            ++waiting_;
            waiting_bytes_ += bytes;
            std::weak_ptr<Connection> weak = this->shared_from_this();
            services_->emit_message(kMessageEvent, payload, [weak, strand = strand_, bytes] {
                asio::post(strand, [weak, bytes] {
                    if (auto self = weak.lock()) self->handed_on(bytes);
                });
            });
        } else if (services_->emit_via_main) {
            services_->emit_via_main(kMessageEvent, payload);
        }
    }

    void handed_on(std::size_t bytes) {
        --waiting_;
        waiting_bytes_ -= bytes;
        if (!paused_ || ending_ || close_sent_) return;
        if (waiting_ <= kMaxWaitingMessages / 2 && waiting_bytes_ <= kMaxWaitingBytes / 2) {
            paused_ = false;
            read();
        }
    }

    void finish(bool error) {
        if (ending_) return;
        ending_ = true;
        ping_timer_.cancel();
        grace_timer_.cancel();
        // Only this activation is removed: after a reconnect under the same id the registry's entry
        // is the newer connection, which must stay.
        take_active_if(id_, activation_);
        if (pauses_ > 1) diag("realtime", "reading waited for the page " + std::to_string(pauses_) + " times");
        emit_status(*services_, id_, error ? "error" : "closed");
        error_code ignored;
        tcp_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_layer(*ws_).close();
        queue_ = OutgoingReceiver{};  // what is still queued is discarded
        cancel_ = CancelReceiver{};
    }

    Strand strand_;
    std::unique_ptr<Ws> ws_;
    std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
    std::string id_;
    std::string activation_;
    std::shared_ptr<const RealtimeServices> services_;
    OutgoingReceiver queue_;
    CancelReceiver cancel_;
    asio::steady_timer ping_timer_;
    asio::steady_timer grace_timer_;
    std::chrono::steady_clock::time_point next_ping_;
    beast::flat_buffer buffer_{kMaxIncomingMessage + kReadBuffer};
    std::size_t waiting_ = 0;        // messages emitted and not yet handed on to the page
    std::size_t waiting_bytes_ = 0;  // the sizes of their texts
    std::size_t pauses_ = 0;
    bool paused_ = false;
    bool writing_ = false;
    bool ping_due_ = false;
    bool closing_ = false;
    bool close_sent_ = false;
    bool ending_ = false;
};

// What the connect's time limit needs to reach: shared with the timer's handler.
template <class Ws>
struct ConnectState {
    explicit ConnectState(Strand strand) : resolver(strand) {}
    tcp::resolver resolver;
    std::unique_ptr<Ws> ws;
    bool timed_out = false;
    bool done = false;
};

template <class Ws>
std::unique_ptr<Ws> make_stream(Strand strand, ssl::context* tls) {
    if constexpr (std::is_same_v<Ws, TlsWs>)
        return std::make_unique<TlsWs>(strand, *tls);
    else
        return std::make_unique<PlainWs>(strand);
}

inline bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Certificate checks of the peer: the chain against the trusted authorities and the name (or
// address) against the host we connect to; SNI for names.
inline Status prepare_tls(TlsWs& ws, const std::string& host) {
    SSL* s = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return fail("bad address");
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return fail("bad host");
        if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) return fail("bad host");
    }
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    return {};
}
inline Status prepare_tls(PlainWs&, const std::string&) {
    return {};
}

template <class Ws>
asio::awaitable<Status> tls_handshake(Ws&, error_code&) {
    co_return Status{};
}
template <>
inline asio::awaitable<Status> tls_handshake<TlsWs>(TlsWs& ws, error_code& ec) {
    co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    co_return Status{};
}

template <class Ws>
asio::awaitable<Status> connect_and_run(Strand strand, Attempt at, PendingRealtimeGuard guard,
                                        std::shared_ptr<const RealtimeServices> sv) {
    const char* kCouldNot = "Could not connect to Zarvel realtime";
    std::shared_ptr<ssl::context> tls;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        error_code ec;
        tls->set_default_verify_paths(ec);
        if (sv->extra_ca_file) tls->load_verify_file(*sv->extra_ca_file, ec);
        if (ec) co_return fail(kCouldNot);
        tls->set_verify_mode(ssl::verify_peer);
    }
    auto st = std::make_shared<ConnectState<Ws>>(strand);
    st->ws = make_stream<Ws>(strand, tls.get());
    if (!prepare_tls(*st->ws, at.target.host)) co_return fail(kCouldNot);

    asio::steady_timer limit(strand);
    limit.expires_after(sv->timings.connect_limit);
    limit.async_wait([st](const error_code& ec) {
        if (ec || st->done) return;
        st->timed_out = true;
        st->resolver.cancel();
        error_code ignored;
        tcp_layer(*st->ws).socket().close(ignored);
    });
    auto failed = [&]() -> Status {
        st->done = true;
        limit.cancel();
        return fail(st->timed_out ? "Zarvel realtime connection timed out" : kCouldNot);
    };

    error_code ec;
    auto endpoints = co_await st->resolver.async_resolve(at.target.host, at.target.port,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec || st->timed_out) co_return failed();
    co_await tcp_layer(*st->ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || st->timed_out) co_return failed();
    co_await tls_handshake(*st->ws, ec);
    if (ec || st->timed_out) co_return failed();

    Ws& ws = *st->ws;
    ws.set_option(websocket::stream_base::decorator([protocol = at.protocol](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, protocol);
    }));
    ws.read_message_max(kMaxIncomingMessage);
    ws.write_buffer_bytes(kWriteBuffer);
    websocket::response_type reply;
    co_await ws.async_handshake(reply, at.target.host_header, at.target.path,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec || st->timed_out) co_return failed();
    st->done = true;
    limit.cancel();
    if (!accepted_protocol(std::string(reply[http::field::sec_websocket_protocol]), at.offered))
        co_return fail(kCouldNot);

    // The account must be the one the attempt began with.
    const char* kChanged = "Zarvel session changed during realtime connection";
    auto account = sv->load_account();
    if (!account) co_return fail(account.error());
    if (!*account || sv->session_generation() != at.start_generation || (*account)->token != at.token ||
        (*account)->user_id != at.user_id)
        co_return fail(kChanged);

    auto queue = make_outgoing_queue();
    auto cancel = make_cancel_signal();
    {
        auto replaced =
            activate_realtime_connection(guard, std::move(queue.sender), std::move(cancel.sender));
        if (!replaced) co_return fail(replaced.error());
        // Dropping the replaced connection (here, after the registry's lock) fires its cancel signal.
    }
    if (sv->session_generation() != at.start_generation) {
        if (auto closed = close_realtime_connection(at.id); !closed) co_return fail(closed.error());
        co_return fail(kChanged);
    }
    auto connection =
        std::make_shared<Connection<Ws>>(strand, std::move(st->ws), std::move(tls), at.id, guard.activation(),
                                         sv, std::move(queue.receiver), std::move(cancel.receiver));
    connection->start();
    co_return Status{};
}

}  // namespace zarvel::realtime::socket_detail
