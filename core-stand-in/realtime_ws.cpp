// The realtime websocket "/ws": the session tag, the session token and the device proof arrive as
// protocol items; the socket answers the desktop's ping and can be scripted from the other side.
//
// In-band commands (text messages {"type": …} sent by the client):
//   ping                          → {"event":"pong"} (counted)
//   echo {payload}                → the payload as one text message
//   say {text}                    → exactly that text
//   flood {count}                 → count messages {"type":"flood","n":i}, as fast as they are read
//   say-big {size, fragment}      → a JSON object of exactly size bytes (in 4 KiB frames with fragment)
//   binary                        → a binary frame, then {"type":"after-binary"}
//   ping-frame {payload}          → a ping frame, then {"type":"after-ping"}
//   pong-frame                    → an unasked pong frame, then {"type":"after-pong"}
//   report                        → {"type":"report", pings, protocols, proof, last_pong}
//   close                         → a close frame (normal)
//   drop                          → the TCP connection closed without a close frame
//   reset                         → the TCP connection reset
// Test controls (only with --test-control):
//   POST /__standin/ws-script {"handshake": "normal"|"no-protocol"|"unoffered"|"stall",
//                              "delay_ms": N, "times": N}   applies to the next handshakes
//   GET  /__standin/ws-log       → {"connections": [{protocols, proof, pings, messages, end}, …]}
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core-stand-in/server.hpp"

namespace standin {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Describes how the next websocket handshake is answered. A default-constructed script ("normal",
// no delay) is what take_script returns when nothing is queued, so connections with no script
// behave normally.
struct HandshakeScript {
    std::string handshake = "normal";
    int delay_ms = 0;
};

// Test record shared by all connections under one mutex. Scripts are consumed one per connection
// in FIFO order. Connection entries are only ever appended, never removed, so an index into
// connections keeps pointing at the same connection for the life of the process.
struct WsLog {
    std::mutex mutex;
    std::deque<HandshakeScript> scripts;
    std::vector<Json> connections;
};

// Function-local static: it is built on first use and shared by every connection thread and both
// test-control routes.
WsLog& ws_log() {
    static WsLog log;
    return log;
}

// Pops at most one script per call. serve calls it before anything else, so a connection later
// refused for its session still uses up a script. For example, "times": 2 makes the next two
// connections follow the script, and the third gets the default.
HandshakeScript take_script() {
    auto& log = ws_log();
    std::lock_guard l(log.mutex);
    if (log.scripts.empty()) return {};
    HandshakeScript s = log.scripts.front();
    log.scripts.pop_front();
    return s;
}

// One connection's entry in the log, updated as it goes.
class Entry {
public:
    // Appends the initial record under the lock and remembers its position. Because entries are
    // never erased, index_ stays valid while other connections append their own.
    explicit Entry(Json initial) {
        auto& log = ws_log();
        std::lock_guard l(log.mutex);
        index_ = log.connections.size();
        log.connections.push_back(std::move(initial));
    }
    // Runs f on this connection's record with the log mutex held. The mutex is not recursive, so f
    // must not call anything that locks ws_log again.
    template <class F>
    void update(F f) {
        auto& log = ws_log();
        std::lock_guard l(log.mutex);
        f(log.connections[index_]);
    }
    // Returns a copy taken under the lock, so the caller can read fields after the lock is
    // released.
    Json get() {
        auto& log = ws_log();
        std::lock_guard l(log.mutex);
        return log.connections[index_];
    }

private:
    std::size_t index_ = 0;
};

// Splits a Sec-WebSocket-Protocol value at commas, trims spaces and tabs, and drops empty items.
// For example, " a , b,, c " gives ["a","b","c"], and an empty header gives an empty list.
std::vector<std::string> protocol_list(std::string_view header) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // The <= allows one more pass for the text after the last comma. After that pass, start
    // becomes size()+1 and the loop ends. For "a," the passes see "a" and then "", which is
    // dropped.
    while (start <= header.size()) {
        auto comma = header.find(',', start);
        if (comma == std::string_view::npos) comma = header.size();
        std::string_view item = header.substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        start = comma + 1;
    }
    return items;
}

// Answers the upgrade with a plain HTTP JSON error instead of a 101, marked Connection: close with
// its Content-Length set, then shuts the socket both ways. Write and shutdown errors are collected
// in ec and ignored because the connection is abandoned either way.
void refuse(tcp::socket& socket, unsigned status, std::string_view code) {
    Response r = error_response(status, code, "The realtime handshake was refused");
    r.keep_alive(false);
    r.prepare_payload();
    beast::error_code ec;
    http::write(socket, r, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Runs one websocket connection, from handshake to end, on the calling thread. Protocol items are
// positional: [0] must equal kSessionTag, [1] is the session token, and [2] is the optional proof.
// Every way out records an "end" value so the ws-log shows why the connection stopped.
void serve(WebSocketCall call) {
    const HandshakeScript script = take_script();
    const auto items = protocol_list(std::string(call.request[http::field::sec_websocket_protocol]));
    std::optional<Session> session;
    // A session is looked up only when the first item is the tag. Otherwise session stays empty
    // and the check below refuses with 401.
    if (items.size() >= 2 && items[0] == kSessionTag) session = call.state.find_session(items[1]);
    std::string proof = "absent";
    // Two or fewer items give "absent", and a third item without the prefix gives "invalid".
    // Otherwise the prefix is stripped and check_proof runs against method "GET" and path "/ws",
    // so the client must sign exactly those values. With no session, a well-formed proof comes
    // back as unknown-device.
    if (items.size() >= 3) {
        proof = items[2].starts_with(kWebsocketProofPrefix)
                    ? std::string(proof_status_name(call.state.check_proof(
                          std::string_view(items[2]).substr(kWebsocketProofPrefix.size()),
                          session ? &*session : nullptr, "GET", "/ws")))
                    : "invalid";
    }
    // Recorded before any refusal, so refused handshakes also appear in the ws-log with their
    // protocols and proof state.
    Entry entry(Json{{"protocols", items},
                     {"proof", proof},
                     {"pings", 0},
                     {"messages", Json::array()},
                     {"end", ""},
                     {"last_pong", nullptr}});
    // Expiry is judged on the server clock, including its test offset. A session whose expires
    // equals now() already counts as expired.
    if (!session || session->expires <= call.state.now()) {
        entry.update([](Json& e) { e["end"] = "refused: session"; });
        return refuse(call.socket, 401, "unauthorized");
    }
    // An absent proof is accepted here even when the session carries a device key; skewed, invalid
    // and unknown-device are refused.
    if (proof != "absent" && proof != "valid") {
        entry.update([](Json& e) { e["end"] = "refused: proof"; });
        return refuse(call.socket, 401, "bad_proof");
    }
    // This runs after the session and proof checks, so only handshakes that would otherwise be
    // accepted can be stalled.
    if (script.handshake == "stall") {
        // Holds the connection without ever answering, until the client gives up.
        char b[256];
        beast::error_code ec;
        while (!ec) call.socket.read_some(boost::asio::buffer(b), ec);
        entry.update([](Json& e) { e["end"] = "stalled"; });
        return;
    }
    // The sleep blocks only this connection's thread, before the 101 response is sent.
    if (script.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));

    websocket::stream<tcp::socket> ws(std::move(call.socket));
    // The decorator runs while accept builds the 101 response. "unoffered" names a protocol the
    // client never sent, "no-protocol" leaves the header out, and any other value selects the
    // session tag. The lambda captures script by reference, and script outlives ws within this
    // function.
    ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
        if (script.handshake == "no-protocol") return;
        res.set(http::field::sec_websocket_protocol,
                script.handshake == "unoffered" ? std::string("other") : std::string(kSessionTag));
    }));
    // Accepts incoming messages of up to 16 MiB. A larger one fails the read, and the failure is
    // recorded as "read: …".
    ws.read_message_max(16 * 1024 * 1024);
    // Only pong frames are recorded; each one overwrites last_pong with its payload. The stream
    // answers incoming pings by itself, so the "ping" text command and ping frames are unrelated.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong)
            entry.update([&](Json& e) { e["last_pong"] = std::string(payload); });
    });
    beast::error_code ec;
    // The already-parsed upgrade request is passed in, so accept does not try to read it from the
    // socket again.
    ws.accept(call.request, ec);
    if (ec) {
        entry.update([&](Json& e) { e["end"] = "handshake: " + ec.message(); });
        return;
    }
    // Every text reply goes through this lambda. It resets the frame type to text and leaves any
    // write error in the shared ec, which is checked after each command.
    auto send_text = [&](const std::string& text) {
        ws.text(true);
        ws.write(boost::asio::buffer(text), ec);
    };
    beast::flat_buffer buffer;
    for (;;) {
        // Empties the buffer so it holds exactly one message after the read.
        buffer.consume(buffer.size());
        ws.read(buffer, ec);
        if (ec) {
            // websocket::error::closed means the peer's close frame arrived. Anything else, such
            // as the peer vanishing or an oversized message, is recorded with its message. An
            // "end" already set is kept.
            const std::string end = ec == websocket::error::closed ? "close-frame" : "read: " + ec.message();
            entry.update([&](Json& e) {
                if (e["end"] == "") e["end"] = end;
            });
            return;
        }
        // Binary messages are read but neither logged nor answered.
        if (!ws.got_text()) continue;
        const std::string text = beast::buffers_to_string(buffer.data());
        // Parsing does not throw. Invalid JSON gives a discarded value, so type becomes "" and the
        // message is only logged.
        Json msg = Json::parse(text, nullptr, false);
        const std::string type = msg.is_object() && msg.contains("type") && msg["type"].is_string()
                                     ? msg["type"].get<std::string>()
                                     : "";
        // Every text message is logged with its byte size and its type, including unknown types,
        // which get no reply.
        entry.update([&](Json& e) { e["messages"].push_back({{"size", text.size()}, {"type", type}}); });

        if (type == "ping") {
            entry.update([](Json& e) { e["pings"] = e["pings"].get<int>() + 1; });
            send_text(R"({"event":"pong"})");
        } else if (type == "echo") {
            // A missing payload defaults to null, so the client receives the text "null".
            send_text(msg.value("payload", Json()).dump());
        } else if (type == "say") {
            send_text(msg.value("text", std::string()));
        } else if (type == "flood") {
            // As fast as the client reads: {"type":"flood","n":0}, {"type":"flood","n":1}, …
            const std::size_t count = msg.value("count", std::size_t{0});
            // The count defaults to 0, and count 3 sends n = 0, 1 and 2. Writes are synchronous,
            // so the client's reading sets the pace, and the loop stops at the first write error.
            for (std::size_t i = 0; i < count && !ec; ++i)
                send_text(R"({"type":"flood","n":)" + std::to_string(i) + "}");
        } else if (type == "say-big") {
            // The prefix is 21 bytes and the closing quote and brace add 2, so overhead is 23. A
            // size of 100 gives 77 pad characters and exactly 100 bytes. Any size of 23 or less
            // still produces the 23-byte minimum.
            const std::size_t size = msg.value("size", std::size_t{0});
            std::string big = R"({"type":"big","pad":")";
            const std::size_t overhead = big.size() + 2;
            big.append(size > overhead ? size - overhead : 0, 'x');
            big += "\"}";
            // With fragment, the stream splits the message into frames sized by the 4096-byte
            // write buffer. Without it, the message goes out as a single frame.
            if (msg.value("fragment", false)) {
                ws.auto_fragment(true);
                ws.write_buffer_bytes(4096);
            } else {
                ws.auto_fragment(false);
            }
            send_text(big);
            // Auto-fragmenting is switched back off so later replies are not split; the 4096-byte
            // write buffer size stays set.
            ws.auto_fragment(false);
        } else if (type == "binary") {
            // Switches the outgoing type to binary for this one message. send_text switches back
            // to text for the message that follows.
            ws.binary(true);
            ws.write(boost::asio::buffer(std::string("\x01\x02")), ec);
            send_text(R"({"type":"after-binary"})");
        } else if (type == "ping-frame") {
            // The client's answering pong is seen during a later read, where the control callback
            // stores its payload as last_pong.
            ws.ping(websocket::ping_data(msg.value("payload", std::string())), ec);
            send_text(R"({"type":"after-ping"})");
        } else if (type == "pong-frame") {
            ws.pong(websocket::ping_data("unasked"), ec);
            send_text(R"({"type":"after-pong"})");
        } else if (type == "report") {
            // A snapshot of this connection's entry. The pings count covers "ping" text messages
            // only, not ping frames.
            Json e = entry.get();
            send_text(Json{{"type", "report"},
                           {"pings", e["pings"]},
                           {"protocols", e["protocols"]},
                           {"proof", e["proof"]},
                           {"last_pong", e["last_pong"]}}
                          .dump());
        } else if (type == "close") {
            // end is set first because nothing after this records the outcome of the close.
            entry.update([](Json& e) { e["end"] = "server-close"; });
            ws.close(websocket::close_code::normal, ec);
            return;
        } else if (type == "drop" || type == "reset") {
            // Records "server-drop" or "server-reset". Both act on the TCP socket under the stream
            // and skip the websocket closing handshake.
            entry.update([&](Json& e) { e["end"] = "server-" + type; });
            auto& s = ws.next_layer();
            // Linger on with a zero timeout makes close() abort the connection with a TCP reset.
            // Drop instead shuts down both directions for an orderly end.
            if (type == "reset")
                s.set_option(boost::asio::socket_base::linger(true, 0), ec);
            else
                s.shutdown(tcp::socket::shutdown_both, ec);
            s.close(ec);
            return;
        }
        // Catches write failures from any branch above; the connection ends with the error
        // recorded.
        if (ec) {
            entry.update([&](Json& e) { e["end"] = "write: " + ec.message(); });
            return;
        }
    }
}

}  // namespace
}  // namespace standin

// Registers "/ws" and the two test-control routes through the RouteFile mechanism in server.cpp.
STANDIN_ROUTES(realtime_ws_routes) {
    using namespace standin;
    routes.websocket("/ws", [](WebSocketCall call) { serve(std::move(call)); });

    routes.http("POST", "/__standin/ws-script", [](Call& call) {
        // Without --test-control, both control routes answer 404, just like an unknown path.
        if (!call.state.test_control()) return error_response(404, "not_found", "No such route");
        Json j = Json::parse(call.request.body(), nullptr, false);
        if (!j.is_object()) return error_response(400, "bad_request", "a JSON object is needed");
        HandshakeScript s;
        // Missing fields default to "normal", 0 ms and 1 time. An unrecognised handshake value
        // behaves like "normal", because serve and its decorator only test for the other three
        // names.
        s.handshake = j.value("handshake", std::string("normal"));
        s.delay_ms = j.value("delay_ms", 0);
        const int times = j.value("times", 1);
        auto& log = ws_log();
        std::lock_guard l(log.mutex);
        // Queues the same script once per time. A times value of 0 or less queues nothing, yet
        // still answers ok.
        for (int i = 0; i < times; ++i) log.scripts.push_back(s);
        return json_response(200, {{"ok", true}});
    });
    routes.http("GET", "/__standin/ws-log", [](Call& call) {
        if (!call.state.test_control()) return error_response(404, "not_found", "No such route");
        auto& log = ws_log();
        std::lock_guard l(log.mutex);
        // A snapshot of every connection since start, including ones still open and still
        // updating.
        return json_response(200, {{"connections", log.connections}});
    });
}
