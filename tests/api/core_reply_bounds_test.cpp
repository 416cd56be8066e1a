// The shared Core client against a misbehaving server on 127.0.0.1: a gzip bomb, bodies that never
// end (fast and slow) and a huge error message. Each request ends in time, keeps a bounded body and
// fails with a sentence of bounded length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "desktop/src/api/core_client.hpp"

namespace zarvel::api {
namespace {

using namespace std::chrono_literals;

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Accepts connections one at a time, reads the request head and hands the socket to the script,
// which writes whatever reply it likes (and may never stop).
class MisbehavingServer {
public:
    explicit MisbehavingServer(std::function<void(int fd, const std::atomic<bool>& stop)> script)
        : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~MisbehavingServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/zarvel/me"; }

private:
    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            script_(fd, stop_);
            ::close(fd);
        }
    }

    std::function<void(int, const std::atomic<bool>&)> script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A gzip stream of `megabytes` MiB of zeros (about a thousandth of that in size).
std::string gzip_zeros(std::size_t megabytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::vector<unsigned char> zeros(1 << 20, 0);
    std::string out;
    std::vector<unsigned char> chunk(1 << 16);
    for (std::size_t i = 0; i <= megabytes; ++i) {
        const bool last = i == megabytes;
        z.next_in = const_cast<unsigned char*>(zeros.data());
        z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

struct Outcome {
    Result<HttpReply> reply;
    std::chrono::milliseconds took;
};

Outcome get(const std::string& url, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto client = core_client();
    EXPECT_TRUE(client) << client.error();
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.time_limit = limit;
    const auto start = std::chrono::steady_clock::now();
    auto reply = (*client)->send(r);
    return {std::move(reply),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

const std::string kTooLarge = std::string("Zarvel Core response failed: ") + kReplyTooLarge;

// A 512 KiB gzip body that inflates to 512 MiB: the transfer stops once the inflated bytes pass the
// bound, nothing of it is kept, and the sentence names the bound.
TEST(CoreReplyBounds, GzipBombStopsAtTheBound) {
    const std::string bomb = gzip_zeros(512);
    ASSERT_LT(bomb.size(), kMaxCoreReplyBytes / 8);
    MisbehavingServer server([&](int fd, const std::atomic<bool>&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                     "Content-Length: " +
                         std::to_string(bomb.size()) + "\r\n\r\n");
        send_all(fd, bomb);
    });
    auto got = get(server.url());
    ASSERT_TRUE(got.reply) << got.reply.error();
    ASSERT_TRUE(got.reply->body_error);
    EXPECT_TRUE(got.reply->body.empty());
    EXPECT_EQ(map_core_response(*got.reply).error(), kTooLarge);
    EXPECT_EQ(decode_core_response(*got.reply).error(), kTooLarge);
}

// Bodies that never end: at full speed the byte bound ends them (plain and compressed, where the
// compressed stream is counted as it arrives); a slow trickle is ended by the request's time limit,
// which covers the whole exchange.
TEST(CoreReplyBounds, EndlessBodiesEndInTime) {
    struct Case {
        const char* name;
        std::string head;
        std::function<std::string()> piece;
        std::chrono::milliseconds pause;
        std::optional<std::chrono::milliseconds> limit;
        std::string sentence;  // empty: any sentence about the time limit
    };
    // Deflate data that inflates to nothing: empty stored blocks, forever.
    const std::string empty_blocks = [] {
        std::string s;
        for (int i = 0; i < 8192; ++i) s += std::string("\x00\x00\x00\xff\xff", 5);
        return s;
    }();
    const std::vector<Case> cases = {
        {"plain, fast", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         [] { return std::string(65536, ' '); }, 0ms, std::nullopt, kTooLarge},
        {"compressed to nothing, fast",
         "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n",
         [&] { return std::string("\x78\x01", 2) + empty_blocks; }, 0ms, std::nullopt, kTooLarge},
        {"plain, one byte every 50 ms", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         [] { return std::string(" "); }, 50ms, 1500ms, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MisbehavingServer server([&](int fd, const std::atomic<bool>& stop) {
            if (!send_all(fd, c.head)) return;
            bool first = true;
            while (!stop) {
                std::string data = c.piece();
                if (!first && data.size() > 2 && data[0] == '\x78') data.erase(0, 2);  // the zlib header once
                first = false;
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                if (!send_all(fd, std::string(size) + data + "\r\n")) return;
                if (c.pause.count()) std::this_thread::sleep_for(c.pause);
            }
        });
        auto got = get(server.url(), c.limit);
        ASSERT_TRUE(got.reply) << got.reply.error();
        ASSERT_TRUE(got.reply->body_error);
        EXPECT_TRUE(got.reply->body.empty());
        const std::string sentence = map_core_response(*got.reply).error();
        if (!c.sentence.empty()) {
            EXPECT_EQ(sentence, c.sentence);
        } else {
            EXPECT_TRUE(sentence.starts_with("Zarvel Core response failed: ")) << sentence;
        }
        // The 1.5 s limit (or the byte bound) ends it; generous for a loaded machine.
        EXPECT_LT(got.took, 15s);
    }
}

// A 10 MB message in an error reply: the request succeeds (it is under the byte bound), the sentences
// made from it stay short.
TEST(CoreReplyBounds, HugeMessageMakesABoundedSentence) {
    const std::string body = json::Json({{"code", "x"}, {"message", std::string(10'000'000, 'm')}}).dump();
    MisbehavingServer server([&](int fd, const std::atomic<bool>&) {
        send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n");
        send_all(fd, body);
    });
    auto got = get(server.url());
    ASSERT_TRUE(got.reply) << got.reply.error();
    EXPECT_FALSE(got.reply->body_error);
    const std::string decoded = decode_core_response(*got.reply).error();
    EXPECT_TRUE(decoded.starts_with("400: mmm")) << decoded.substr(0, 40);
    EXPECT_LE(decoded.size(), kMaxCoreTextInError + 16);
    EXPECT_LE(map_core_response(*got.reply).error().size(), kMaxCoreTextInError + 80);
}

}  // namespace
}  // namespace zarvel::api
