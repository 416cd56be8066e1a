// The Microsoft sign-in window under Xvfb with real WebKit: the command opens it on an https sign-in
// page, the page's own navigations go through the window's hook, and the redirect to the desktop
// redirect page ends it with `oauth_callback` and closes the window before that page is fetched.
//
// The sign-in host is played by a loopback server: the test's web context (and only it) sends every
// request through a proxy on 127.0.0.1 that answers CONNECT itself with TLS, with a certificate for
// the sign-in host issued by a certificate authority made at test start, which this test's web
// context is told to accept for that host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <webkit2/webkit2.h>

#include "common/asio.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "desktop/src/commands/registry.hpp"
#include "shell/app.hpp"
#include "tests/realtime/tls_forwarder.hpp"
#include "tests/support/test_support.hpp"

#include <boost/asio/ssl.hpp>

namespace zarvel::commands {
void bind_oauth_commands(Binder& b);

namespace {

using Json = json::Json;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

constexpr const char* kHost = "login.live.com";
constexpr const char* kLabel = "microsoft-oauth";

// The sign-in page: it first tries to leave for a plain-http page (the window keeps it where it is),
// then goes on within the host; that page redirects to the desktop redirect page.
constexpr const char* kSignInPage = R"(<!doctype html><html><head><title>Sign in</title></head><body>
<p>Sign in</p>
<script>
addEventListener("load", function () {
  location.href = "http://login.live.com/plain.html";
  setTimeout(function () { location.href = "https://login.live.com/ppsecure/post.srf"; }, 300);
});
</script></body></html>)";

// A proxy on loopback that plays the sign-in host: CONNECT gets TLS with the host's certificate and
// one request per connection; plain proxy requests are refused. Every request is recorded.
class SignInHost {
public:
    explicit SignInHost(const test::TestCa::Issued& identity) {
        tls_.use_certificate_chain_file(identity.cert.string());
        tls_.use_private_key_file(identity.key.string(), ssl::context::pem);
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SignInHost() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(what));
    }

    static std::string request_line(asio::streambuf& buf) {
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        return head.substr(0, head.find("\r\n"));
    }

    static std::string response(const std::string& path) {
        auto reply = [](const char* status, const std::string& headers, const std::string& body) {
            return std::string("HTTP/1.1 ") + status + "\r\n" + headers +
                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        };
        if (path.starts_with("/oauth20_authorize.srf"))
            return reply("200 OK", "Content-Type: text/html; charset=utf-8\r\n", kSignInPage);
        if (path == "/ppsecure/post.srf")
            return reply("302 Found",
                         "Location: https://login.live.com/oauth20_desktop.srf?code=abc&state=x%2Fy\r\n", "");
        if (path.starts_with("/oauth20_desktop.srf"))
            return reply("200 OK", "Content-Type: text/html\r\n", "<p>the redirect page</p>");
        return reply("404 Not Found", "", "");
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, connection(std::move(s)), asio::detached);
        }
    }

    asio::awaitable<void> connection(tcp::socket s) {
        try {
            asio::streambuf head;
            co_await asio::async_read_until(s, head, "\r\n\r\n", asio::use_awaitable);
            const std::string line = request_line(head);
            if (!line.starts_with("CONNECT ")) {
                record("plain " + line);
                co_await asio::async_write(
                    s, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")),
                    asio::use_awaitable);
                co_return;
            }
            record(line.substr(0, line.rfind(' ')));
            co_await asio::async_write(
                s, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                asio::use_awaitable);
            ssl::stream<tcp::socket> stream(std::move(s), tls_);
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
            asio::streambuf request;
            co_await asio::async_read_until(stream, request, "\r\n\r\n", asio::use_awaitable);
            const std::string get = request_line(request);  // "GET /path HTTP/1.1"
            const std::string path = get.substr(get.find(' ') + 1, get.rfind(' ') - get.find(' ') - 1);
            record("https " + get.substr(0, get.rfind(' ')));
            co_await asio::async_write(stream, asio::buffer(response(path)), asio::use_awaitable);
            boost::system::error_code ignored;
            co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
        } catch (const std::exception&) {
            // Connections the web view gave up on.
        }
    }

    asio::io_context io_;
    ssl::context tls_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Points this process's web context at the loopback sign-in host and accepts its certificate there.
void reach_sign_in_host_through(const SignInHost& host, const test::TestCa::Issued& identity) {
    WebKitWebContext* context = webkit_web_context_get_default();
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(identity.cert.c_str(), &error);
    ASSERT_TRUE(cert) << (error ? error->message : "no certificate");
    webkit_web_context_allow_tls_certificate_for_host(context, cert, kHost);
    g_object_unref(cert);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(host.port());
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

TEST(MicrosoftWindowE2e, OpensOnTheSignInPageAndClosesAtTheRedirectPage) {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    test::PrivateHome home;
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    std::optional<test::ScopedEnv> sandbox;
    if (::geteuid() == 0) sandbox.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");

    test::TempDir pki;
    test::TestCa ca(pki.path() / "ca");
    const auto identity = ca.issue("sign-in-host", {std::string("DNS:") + kHost});
    SignInHost host(identity);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> callbacks;

    shell::AppSettings settings;
    settings.identifier = "test.microsoft-window.e2e";
    settings.pages = [](shell::SchemeRequest, shell::SchemeResponder responder) {
        shell::SchemeResponse r;
        r.headers = {{"Content-Type", "text/html"}};
        const std::string page = "<!doctype html><title>main</title>";
        r.body = shell::Bytes(page.begin(), page.end());
        responder.respond(std::move(r));
    };
    shell::WindowDefinition main;
    main.label = "main";
    settings.windows = {main};
    auto built = shell::AppBuilder().build(std::move(settings));
    ASSERT_TRUE(built) << built.error();
    shell::App& app = **built;
    reach_sign_in_host_through(host, identity);
    app.set_event_observer(
        [&](const std::string& event, const std::optional<std::string>&, const Json& payload) {
            if (event != "oauth_callback") return;
            std::lock_guard lock(mutex);
            callbacks.push_back(payload);
            cv.notify_all();
        });
    const Registry registry(&bind_oauth_commands, false);

    std::string reply;
    std::optional<shell::WindowInfo> opened;
    int width = 0, height = 0;
    bool gone = false;
    std::thread driver;
    const int code = app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind != shell::RunEventKind::ready) return;
        driver = std::thread([&] {
            auto on_main = [&](auto f) {
                std::promise<void> done;
                a.post([&] {
                    f();
                    done.set_value();
                });
                done.get_future().get();
            };
            auto replied = std::make_shared<std::promise<std::string>>();
            on_main([&] {
                shell::InvokeCall c;
                c.app = &a;
                c.window = "main";
                c.command = "zarvel_start_microsoft_login";
                c.payload =
                    Json{{"url", "https://login.live.com/oauth20_authorize.srf?client_id=zarvel-test"}};
                c.responder = shell::InvokeResponder([replied](shell::InvokeReply r) {
                    auto* e = std::get_if<shell::InvokeError>(&r);
                    replied->set_value(e ? "error: " + e->message : std::get<Json>(r).dump());
                });
                EXPECT_TRUE(dispatch_command(registry, c));
            });
            reply = replied->get_future().get();
            on_main([&] {
                opened = a.window_info(kLabel);
                if (auto* w = static_cast<GtkWindow*>(a.native_window_handle(kLabel)))
                    gtk_window_get_size(w, &width, &height);
            });
            // Bounded only so that a broken run ends instead of hanging.
            {
                std::unique_lock lock(mutex);
                cv.wait_for(lock, 90s, [&] { return !callbacks.empty(); });
            }
            for (int i = 0; i < 500 && !gone; ++i) {
                on_main([&] { gone = !a.has_window(kLabel); });
                if (!gone) std::this_thread::sleep_for(10ms);
            }
            a.exit(0);
        });
    });
    driver.join();
    ASSERT_EQ(code, 0);

    EXPECT_EQ(reply, "null");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->title, "Sign in to Microsoft");
    EXPECT_EQ(width, 500);
    EXPECT_EQ(height, 600);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(callbacks, std::vector<Json>{Json("code=abc&state=x%2Fy")});
    }
    EXPECT_TRUE(gone);

    const auto seen = host.seen();
    auto saw = [&](const std::string& what) {
        return std::find(seen.begin(), seen.end(), what) != seen.end();
    };
    std::string all;
    for (const auto& s : seen) all += s + "\n";
    EXPECT_TRUE(saw("CONNECT login.live.com:443")) << all;
    EXPECT_TRUE(saw("https GET /oauth20_authorize.srf?client_id=zarvel-test")) << all;
    EXPECT_TRUE(saw("https GET /ppsecure/post.srf")) << all;
    // Nothing of the redirect page was fetched, and nothing went out without TLS.
    for (const auto& s : seen) {
        EXPECT_FALSE(s.starts_with("https GET /oauth20_desktop.srf")) << all;
        EXPECT_FALSE(s.starts_with("plain ")) << all;
    }
}

}  // namespace
}  // namespace zarvel::commands
