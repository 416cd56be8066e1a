#include "tests/realtime/tls_forwarder.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/asio.hpp"

#include <boost/asio/ssl.hpp>

namespace zarvel::test {

namespace {

void run(const std::string& command) {
    const std::string full = command + " >/dev/null 2>&1";
    // All output is discarded; a nonzero exit from the shell becomes an exception naming the
    // command, so a failing openssl stops test setup.
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string q(const std::filesystem::path& p) {
    // Single quotes keep paths with spaces as one shell word.
    return "'" + p.string() + "'";
}

}  // namespace

TestCa::TestCa(std::filesystem::path folder)
    : folder_(std::move(folder)), ca_(folder_ / "ca.pem"), ca_key_(folder_ / "ca.key") {
    // The folder must exist before openssl writes into it. The authority is valid for two days and
    // marked as a CA that may sign certificates.
    std::filesystem::create_directories(folder_);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "'/CN=Zarvel Test CA' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign "
        "-keyout " +
        q(ca_key_) + " -out " + q(ca_));
}

TestCa::Issued TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
    // Every file for a name lands in the authority's folder as name.pem, name.key, name.csr and
    // name.ext, so issuing one name twice overwrites its files.
    Issued out{folder_ / (name + ".pem"), folder_ / (name + ".key")};
    const auto csr = folder_ / (name + ".csr");
    const auto ext = folder_ / (name + ".ext");
    std::string san;
    for (const auto& a : alt_names) san += (san.empty() ? "" : ",") + a;
    // The temporary stream is flushed and closed at the end of this statement, before openssl
    // reads the file.
    std::ofstream(ext) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
        "' -keyout " + q(out.key) + " -out " + q(csr));
    // -CAcreateserial makes the serial file beside the authority on first use.
    run("openssl x509 -req -days 2 -in " + q(csr) + " -CA " + q(ca_) + " -CAkey " + q(ca_key_) +
        " -CAcreateserial -extfile " + q(ext) + " -out " + q(out.cert));
    return out;
}

struct TlsForwarder::Impl {
    using tcp = asio::ip::tcp;
    using error_code = boost::system::error_code;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    // Port 0 lets the system pick a free port, which port() reports.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t target;
    std::thread thread;

    // Holds one relayed connection: outer is the client's TLS side and inner the plain socket to
    // the target. Each direction has its own buffer, a or b.
    struct Pair : std::enable_shared_from_this<Pair> {
        asio::ssl::stream<tcp::socket> outer;
        tcp::socket inner;
        std::array<char, 16384> a{}, b{};
        Pair(tcp::socket s, asio::ssl::context& c) : outer(std::move(s), c), inner(outer.get_executor()) {}
        // Closing both sockets makes the other direction's pending read fail too, so either side
        // ending tears down the pair; close errors are ignored.
        void stop() {
            error_code ec;
            outer.lowest_layer().close(ec);
            inner.close(ec);
        }
        // Reads, writes those n bytes in full, then reads again. Only one operation per direction
        // is outstanding, so buffer a is not refilled while a write from it is pending.
        void outer_to_inner() {
            outer.async_read_some(asio::buffer(a), [self = shared_from_this()](error_code ec, std::size_t n) {
                if (ec) return self->stop();
                asio::async_write(self->inner, asio::buffer(self->a, n), [self](error_code ec2, std::size_t) {
                    if (ec2) return self->stop();
                    self->outer_to_inner();
                });
            });
        }
        void inner_to_outer() {
            inner.async_read_some(asio::buffer(b), [self = shared_from_this()](error_code ec, std::size_t n) {
                if (ec) return self->stop();
                asio::async_write(self->outer, asio::buffer(self->b, n), [self](error_code ec2, std::size_t) {
                    if (ec2) return self->stop();
                    self->inner_to_outer();
                });
            });
        }
    };

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket s) {
            if (ec) return;
            auto p = std::make_shared<Pair>(std::move(s), tls);
            // The inner connection is opened only after the TLS handshake succeeds, and both pumps
            // start only once the target accepts.
            p->outer.async_handshake(asio::ssl::stream_base::server, [this, p](error_code hec) {
                if (hec) return p->stop();
                p->inner.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target),
                                       [p](error_code cec) {
                                           if (cec) return p->stop();
                                           p->outer_to_inner();
                                           p->inner_to_outer();
                                       });
            });
            // The next accept is queued whatever happens to this connection; an accept error ends
            // accepting for good.
            accept();
        });
    }
};

// Certificate and key are loaded before accepting starts; the throwing asio overloads make a bad
// file fail the constructor.
TlsForwarder::TlsForwarder(const TestCa::Issued& identity, std::uint16_t target_port) : impl_(new Impl) {
    impl_->target = target_port;
    impl_->tls.use_certificate_chain_file(identity.cert.string());
    impl_->tls.use_private_key_file(identity.key.string(), asio::ssl::context::pem);
    impl_->accept();
    // The thread holds a raw pointer to Impl, which stays alive until the destructor has joined.
    impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

TlsForwarder::~TlsForwarder() {
    // run() does not return while an accept is pending, so stop() is what lets join() finish; open
    // pairs are abandoned.
    impl_->io.stop();
    impl_->thread.join();
}

// Reports the bound port, fixed since construction.
std::uint16_t TlsForwarder::port() const {
    return impl_->acceptor.local_endpoint().port();
}

}  // namespace zarvel::test
