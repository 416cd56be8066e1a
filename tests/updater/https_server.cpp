/*
 * Runs a TLS-only HTTP/1.1 test server whose answers are looked up by request path in a map that
 * tests fill through set(). The constructor loads the certificate and key, binds an ephemeral
 * loopback port and starts a thread that accepts sockets and hands each to serve_one. The mutex
 * guards the answer and hit maps, which both the test thread and the server thread touch. The
 * destructor sets stop_ and then connects once to wake the blocking accept.
 */
#include "tests/updater/https_server.hpp"

#include <boost/asio/ssl.hpp>

#include "common/asio.hpp"

namespace zarvel::testing {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Holds the Boost.Asio objects, so the header needs no Asio includes.
struct HttpsServer::Impl {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
};

HttpsServer::HttpsServer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem)
    : impl_(std::make_unique<Impl>()) {
    impl_->tls.use_certificate_chain_file(cert_pem.string());
    impl_->tls.use_private_key_file(key_pem.string(), ssl::context::pem);
    // Port 0 lets the system pick a free port; port_ then records which one it chose.
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // port_ and impl_ are set before the thread starts, so the thread only reads them.
    thread_ = std::thread([this] {
        while (!stop_) {
            tcp::socket socket(impl_->io);
            boost::system::error_code ec;
            impl_->acceptor.accept(socket, ec);
            // Checked after accept returns, so the destructor's wake-up connection is never
            // served.
            if (stop_) break;
            if (!ec) serve_one(&socket);
        }
    });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(impl_->io);
    // stop_ must already be true here; otherwise this connection would be served and accept would
    // block again, and join would never return.
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
}

void HttpsServer::set(const std::string& path, Answer answer) {
    std::lock_guard l(mutex_);
    answers_[path] = std::move(answer);
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Paths that were never requested read as 0.
int HttpsServer::hits(const std::string& path) const {
    std::lock_guard l(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

void HttpsServer::serve_one(void* raw_socket) {
    auto& socket = *static_cast<tcp::socket*>(raw_socket);
    try {
        ssl::stream<tcp::socket&> stream(socket, impl_->tls);
        stream.handshake(ssl::stream_base::server);
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the headers, stopping at 64 KiB; any request body
        // is ignored.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const std::size_t n = stream.read_some(asio::buffer(buf));
            request.append(buf, n);
        }
        // "GET /path HTTP/1.1"
        const auto sp1 = request.find(' ');
        const auto sp2 = request.find(' ', sp1 + 1);
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        // Paths with no answer set get 404.
        Answer answer{404, {}, "not found"};
        {
            std::lock_guard l(mutex_);
            // Counted before the lookup, so requests that get the 404 count too.
            ++hits_[path];
            if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
        }
        // The reason phrase is a fixed placeholder whatever the status.
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
        for (const auto& [k, v] : answer.headers) head += k + ": " + v + "\r\n";
        // Each connection carries exactly one exchange, so Connection: close and the TLS shutdown
        // end it.
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        asio::write(stream, asio::buffer(head));
        asio::write(stream, asio::buffer(answer.body));
        boost::system::error_code ec;
        stream.shutdown(ec);
    } catch (const std::exception&) {
        // A client that gave up (for example one that refused the certificate).
    }
}

}  // namespace zarvel::testing
