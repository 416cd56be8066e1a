// The HTTP side of the stand-in: route table, one thread per connection, Date headers on the server
// clock, scripted replies and the request log for tests.
#include "core-stand-in/server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <ctime>
#include <iostream>
#include <thread>

namespace standin {

namespace beast = boost::beast;

// Beast's field lookup ignores case, so "Authorization" and "authorization" find the same field.
// Only the first field of that name is returned.
std::string Call::header(std::string_view name) const {
    auto it = request.find(beast::string_view(name.data(), name.size()));
    if (it == request.end()) return {};
    return std::string(it->value());
}

namespace {

// Drops every leading slash, then splits at each '/', keeping empty pieces. For example, "/v1/a/"
// gives ["v1","a",""], "//x" gives ["x"], and "/" gives [""].
std::vector<std::string> split_pieces(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = path.find('/', start);
        out.emplace_back(
            path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // "**" is a wildcard only as the last pattern piece, and it also matches nothing. For
        // example, [v1,**] matches [v1] as well as [v1,a,b]. A "*" needs an actual piece, so
        // [v1,*] does not match [v1].
        if (pattern[i] == "**" && i + 1 == pattern.size()) return pieces.size() >= i;
        if (i >= pieces.size()) return false;
        if (pattern[i] != "*" && pattern[i] != pieces[i]) return false;
    }
    // Without a trailing "**" the lengths must be equal, so a pattern never matches a longer path.
    return pattern.size() == pieces.size();
}

// A function-local static is initialised on first call. RouteFile constructors running during
// other files' static initialisation can therefore append to it whatever order the files
// initialise in.
std::vector<std::pair<const char*, void (*)(Routes&)>>& route_files() {
    static std::vector<std::pair<const char*, void (*)(Routes&)>> files;
    return files;
}

// Formats Unix seconds as an HTTP date in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT". gmtime_r is
// used because connection threads call this concurrently.
std::string http_date(std::int64_t unix) {
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

Json headers_json(const Request& req) {
    Json out = Json::array();
    // One [name, value] pair per header field, in arrival order, keeping duplicates.
    for (const auto& f : req) out.push_back({std::string(f.name_string()), std::string(f.value())});
    return out;
}

}  // namespace

// Routes are tried in registration order, and find_http returns the first match, so earlier
// registrations shadow later overlapping patterns.
void Routes::http(std::string method, std::string pattern, HttpHandler handler) {
    http_.push_back({std::move(method), split_pieces(pattern), std::move(handler)});
}

void Routes::websocket(std::string path, WebSocketHandler handler) {
    websocket_.emplace_back(std::move(path), std::move(handler));
}

const HttpHandler* Routes::find_http(const std::string& method,
                                     const std::vector<std::string>& pieces) const {
    for (const auto& r : http_)
        if ((r.method == "*" || r.method == method) && matches(r.pattern, pieces)) return &r.handler;
    return nullptr;
}

const WebSocketHandler* Routes::find_websocket(const std::string& path) const {
    for (const auto& [p, h] : websocket_)
        if (p == path) return &h;
    return nullptr;
}

Response json_response(unsigned status, const Json& body) {
    Response r{static_cast<http::status>(status), 11};
    r.set(http::field::content_type, "application/json");
    r.body() = body.dump();
    return r;
}

Response error_response(unsigned status, std::string_view code, std::string_view message) {
    return json_response(status, {{"code", code}, {"message", message}});
}

RouteFile::RouteFile(const char* name, void (*add)(Routes&)) {
    route_files().emplace_back(name, add);
}

void add_all_routes(Routes& routes) {
    // Test controls and specific routes first; each file's own order is kept.
    auto files = route_files();
    // Sorts a copy by rank: control_routes ranks 0, fallback_routes ranks 2 and every other file
    // ranks 1. A fallback's broad patterns are therefore only reached when no other route matched.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        auto rank = [](std::string_view n) {
            return n == "control_routes" ? 0 : n == "fallback_routes" ? 2 : 1;
        };
        return rank(a.first) < rank(b.first);
    });
    for (const auto& [name, add] : files) add(routes);
}

// Builds the Call, then handles paths outside /__standin/ specially. With test control on, it logs
// them, and it serves any scripted reply before the real route. Control routes are therefore never
// logged or scripted.
Response handle(const Routes& routes, State& state, const Request& req) {
    const std::string target(req.target());
    const auto q = target.find('?');
    Call call{req,
              std::string(req.method_string()),
              target.substr(0, q),
              q == std::string::npos ? std::string() : target.substr(q + 1),
              {},
              state};
    call.pieces = split_pieces(call.path);

    if (!call.path.starts_with("/__standin/")) {
        // The proof as the stand-in sees it, for the test log.
        std::string proof_state = "absent";
        // This proof state feeds only the log entry; routes make their own decision through
        // authenticate, which uses the same "Bearer " and "v1." prefixes.
        if (std::string proof = call.header("x-zarvel-proof"); !proof.empty()) {
            std::optional<Session> session;
            if (std::string auth = call.header("authorization"); auth.starts_with("Bearer "))
                session = state.find_session(std::string_view(auth).substr(7));
            proof_state = proof.starts_with("v1.")
                              ? std::string(proof_status_name(
                                    state.check_proof(std::string_view(proof).substr(3),
                                                      session ? &*session : nullptr, call.method, call.path)))
                              : "invalid";
        }
        if (state.test_control())
            state.log_request({{"method", call.method},
                               {"target", target},
                               {"path", call.path},
                               {"query", call.query},
                               {"headers", headers_json(req)},
                               {"body", req.body()},
                               {"proof", proof_state}});
        // A scripted reply replaces the route entirely, after an optional sleep. serve_connection
        // still adds Date, Server and Content-Length to it.
        if (auto scripted = state.take_scripted(call.method, call.path)) {
            if (scripted->delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
            Response r{static_cast<http::status>(scripted->status), 11};
            if (!scripted->content_type.empty()) r.set(http::field::content_type, scripted->content_type);
            for (const auto& [n, v] : scripted->headers) r.insert(n, v);
            r.body() = scripted->body;
            return r;
        }
    }
    if (const HttpHandler* h = routes.find_http(call.method, call.pieces)) return (*h)(call);
    return error_response(404, "not_found", "No such route");
}

namespace {

// Serves requests one after another on one connection; buffer carries any bytes of the next
// request. An upgrade to a registered websocket path hands the socket, request and buffer to that
// handler and returns. An upgrade to any other path is answered as ordinary HTTP.
void serve_connection(const Routes& routes, State& state, tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Bodies are limited to 64 MiB. A larger body fails the read and the connection ends
        // without an answer.
        parser.body_limit(64 * 1024 * 1024);
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        Request req = parser.release();
        if (beast::websocket::is_upgrade(req)) {
            const std::string target(req.target());
            const WebSocketHandler* ws = routes.find_websocket(target.substr(0, target.find('?')));
            if (ws) {
                (*ws)(WebSocketCall{std::move(socket), std::move(req), std::move(buffer), state});
                return;
            }
        }
        Response res = handle(routes, state, req);
        // The Date header uses state.now(), so a test clock offset is visible to clients.
        res.set(http::field::date, http_date(state.now()));
        res.set(http::field::server, "zarvel-core-stand-in");
        // Keeps the connection only when the client asked for keep-alive; otherwise the loop ends
        // after this write.
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    // Half-closes the sending side so the client sees end of stream. The socket itself closes when
    // it is destroyed.
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// Listens on loopback only; port 0 lets the system choose. The bound port goes alone to stdout and
// a readable note to stderr. Once listening, the function never returns; failed accepts are simply
// retried.
int run_server(unsigned short port, State& state) {
    Routes routes;
    add_all_routes(routes);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "[core-stand-in] cannot listen on 127.0.0.1:" << port << ": " << ec.message() << "\n";
        return 1;
    }
    std::cout << acceptor.local_endpoint().port() << std::endl;
    std::cerr << "[core-stand-in] listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << "\n";
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        // One detached thread per connection. routes and state are captured by reference; the
        // accept loop never exits, so both outlive every thread.
        std::thread([&routes, &state, s = std::move(socket)]() mutable {
            serve_connection(routes, state, std::move(s));
        }).detach();
    }
}

}  // namespace standin
