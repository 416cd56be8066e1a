// The shared Core client over libcurl: one share handle keeps the connection pool, the DNS cache and
// the TLS sessions of every request; each request runs on its own easy handle.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "common/text.hpp"
#include "desktop/src/api/core_client.hpp"

namespace zarvel::api {

namespace {

// Used whenever a request carries no time_limit. The same figure feeds both libcurl's own timeout
// and the deadline that on_progress checks.
constexpr long kDefaultLimitMs = 8'000;
constexpr long kConnectLimitMs = 3'000;
constexpr long kIdleConnectionSeconds = 50;

class CurlCoreClient final : public CoreClient {
public:
    // libcurl's global init runs once per process, and a failed init is remembered, so every later
    // call fails with the same text. The share-option calls are chained so that the first failure
    // skips the rest and its text is returned. USERDATA is set to the heap object's address, which
    // the unique_ptr keeps stable, so the lock callbacks can find the mutexes.
    static Result<std::unique_ptr<CurlCoreClient>> create() {
        static std::once_flag global_once;
        static CURLcode global_rc = CURLE_OK;
        std::call_once(global_once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (global_rc != CURLE_OK) return fail(curl_easy_strerror(global_rc));
        auto client = std::unique_ptr<CurlCoreClient>(new CurlCoreClient());
        client->share_ = curl_share_init();
        if (!client->share_) return fail("the connection pool could not be made");
        CURLSHcode rc = curl_share_setopt(client->share_, CURLSHOPT_LOCKFUNC, &CurlCoreClient::lock);
        if (rc == CURLSHE_OK)
            rc = curl_share_setopt(client->share_, CURLSHOPT_UNLOCKFUNC, &CurlCoreClient::unlock);
        if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_USERDATA, client.get());
        for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_SHARE, d);
        if (rc != CURLSHE_OK) return fail(curl_share_strerror(rc));
        return client;
    }

    // Only the share handle lives here; each easy handle made by send is freed before send
    // returns.
    ~CurlCoreClient() override {
        if (share_) curl_share_cleanup(share_);
    }

    // Each call uses a fresh easy handle on the shared pool and collects into a Collect on this
    // stack frame. A failure before a final response head returns an error. A failure after that
    // head returns the status and headers with an empty body and body_error set.
    Result<HttpReply> send(const HttpRequest& request) const override {
        // Frees the handle and the header list on every return path, the early failures included.
        struct Easy {
            CURL* h = curl_easy_init();
            curl_slist* headers = nullptr;
            ~Easy() {
                if (h) curl_easy_cleanup(h);
                if (headers) curl_slist_free_all(headers);
            }
        } easy;
        if (!easy.h) return fail("the request could not be made");
        Collect got;
        // For example, a time_limit of 2500 ms puts the deadline 2500 ms from now. on_progress
        // ends the transfer once that moment has passed.
        got.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms(request));
        // Zero-filled so that an empty first byte after perform means libcurl wrote no detail.
        std::array<char, CURL_ERROR_SIZE> error{};
        CURL* h = easy.h;
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // The empty string offers every encoding libcurl supports and decodes the reply. That is
        // why on_body sees decompressed bytes.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms(request));
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Collect::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &got);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
        // Watches the bytes on the wire (before decompression) and the whole exchange's time limit.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Collect::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &got);

        // POSTFIELDS points at the caller's string, which stays alive for this call. A body with
        // another verb such as PUT keeps the body and overrides the verb. No body and a verb other
        // than GET, such as DELETE, sends that verb without a body.
        if (request.body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
            if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // No "Expect: 100-continue" round trip for larger bodies.
        easy.headers = curl_slist_append(easy.headers, "Expect:");
        // Each pair becomes one "Name: value" line, in the caller's order.
        for (const auto& [name, value] : request.headers)
            easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

        const CURLcode rc = curl_easy_perform(h);
        // Returning 0 or 1 from a callback only yields libcurl's generic abort code, so the flags
        // are checked first to give the real cause. The size cap comes before the deadline, and
        // libcurl's detailed buffer comes before the bare code text.
        auto why = [&]() -> std::string {
            if (got.too_large) return kReplyTooLarge;
            if (got.late) return "the reply took longer than " + std::to_string(limit_ms(request)) + " ms";
            return error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
        };
        // head_complete becomes true only at the blank line that ends a head with status 200 or
        // above.
        if (rc != CURLE_OK && !got.head_complete) return fail(why());
        HttpReply reply;
        reply.status = got.status;
        reply.headers = std::move(got.headers);
        if (rc != CURLE_OK) {
            reply.body_error = why();
            // Swapping with an empty string releases the partial body's memory, where clear()
            // would keep it.
            std::string().swap(got.body);
        } else {
            reply.body = std::move(got.body);
        }
        return reply;
    }

private:
    CurlCoreClient() = default;

    // For example, a time_limit of 2500 ms gives 2500; no time_limit gives 8000.
    static long limit_ms(const HttpRequest& request) {
        return request.time_limit ? static_cast<long>(request.time_limit->count()) : kDefaultLimitMs;
    }

    // State for one transfer, shared by the three callbacks through their user pointer.
    struct Collect {
        long status = 0;
        bool head_complete = false;
        bool too_large = false;
        bool late = false;
        std::chrono::steady_clock::time_point deadline;
        HeaderList headers;
        std::size_t header_bytes = 0;
        std::string body;

        // libcurl calls this once per head line: the status line, each field and the blank
        // terminator. Head bytes count against the same 16 MiB cap, and returning 0 aborts the
        // transfer.
        static size_t on_header(char* data, size_t size, size_t count, void* user) {
            auto* self = static_cast<Collect*>(user);
            const size_t n = size * count;
            self->header_bytes += n;
            if (self->header_bytes > kMaxCoreReplyBytes) {
                self->too_large = true;
                return 0;
            }
            std::string_view line(data, n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            if (line.starts_with("HTTP/")) {
                // A new response head (an interim 1xx one came before, or this is the first).
                self->headers.clear();
                self->head_complete = false;
                // "HTTP/1.1 204 No Content" takes the three characters after the first space and
                // gives 204; "HTTP/2 200" gives 200; a line with no space gives 0.
                const auto sp = line.find(' ');
                self->status =
                    sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
                return n;
            }
            if (line.empty()) {
                // The blank line after a 100 Continue head leaves head_complete false, so a
                // failure before the final head still counts as a transport error.
                if (self->status >= 200) self->head_complete = true;
                return n;
            }
            const auto colon = line.find(':');
            // Lines without a colon, such as folded continuations, are skipped.
            if (colon == std::string_view::npos) return n;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            self->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            return n;
        }
        // Bytes after decompression.
        static size_t on_body(char* data, size_t size, size_t count, void* user) {
            auto* self = static_cast<Collect*>(user);
            const size_t n = size * count;
            // The check comes before appending. A body already 10 bytes under the cap that
            // receives a 20-byte chunk aborts the transfer and keeps nothing of that chunk.
            if (self->body.size() + n > kMaxCoreReplyBytes) {
                self->too_large = true;
                return 0;  // ends the transfer
            }
            self->body.append(data, n);
            return n;
        }
        // Called at least once a second while the transfer runs; dlnow counts the bytes received
        // before any decompression.
        static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
            auto* self = static_cast<Collect*>(user);
            if (dlnow > static_cast<curl_off_t>(kMaxCoreReplyBytes)) {
                self->too_large = true;
                return 1;
            }
            if (std::chrono::steady_clock::now() > self->deadline) {
                self->late = true;
                return 1;
            }
            return 0;
        }
    };

    // The access kind is ignored, so shared and single access alike take the same exclusive mutex.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlCoreClient*>(user)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlCoreClient*>(user)->mutex_for(data).unlock();
    }
    // Indexed by the lock-data kind; any value outside the array falls back to mutex 0.
    std::mutex& mutex_for(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        return mutexes_[i < mutexes_.size() ? i : 0];
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Null until the first successful build. It then points at a heap shared_ptr that is never freed.
std::atomic<std::shared_ptr<const CoreClient>*> g_client{nullptr};

}  // namespace

// The fast path is one acquire load. Racing builders each make a client and compare-exchange the
// pointer; the loser deletes its own and returns the winner's. A failed build stores nothing, so
// the next call tries again.
Result<std::shared_ptr<const CoreClient>> core_client() {
    if (auto* stored = g_client.load(std::memory_order_acquire)) return *stored;
    auto built = CurlCoreClient::create();
    if (!built) return fail("Unable to create Zarvel Core client: " + built.error());
    auto* fresh = new std::shared_ptr<const CoreClient>(std::move(*built));
    std::shared_ptr<const CoreClient>* expected = nullptr;
    // On failure the exchange writes the stored pointer into expected.
    if (!g_client.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;  // another caller stored one first
        return *expected;
    }
    return *fresh;  // kept until the process ends
}

}  // namespace zarvel::api
