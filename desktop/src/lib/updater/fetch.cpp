/*
 * Fetches update files over HTTPS with libcurl, either into memory (https_get) or into an open
 * descriptor (https_download). Both fill a Sink with a byte limit and a put callback, then hand it
 * to perform. perform builds the request, streams each chunk through on_data into put, and turns
 * libcurl's result and the answer's status into a Status. A chunk that would pass the limit, or
 * that put refuses, stops the transfer; the Sink's flags then name the cause.
 */
#include "desktop/src/lib/updater/fetch.hpp"

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>

#include "common/files.hpp"
#include "common/url.hpp"

namespace zarvel::updater {

namespace {

// State shared by perform and on_data for one transfer: received counts the body bytes so far, and
// put returns false to stop the transfer.
struct Sink {
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    std::string write_error;
    std::function<bool(const char*, std::size_t)> put;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Example: with max_bytes 1000 and received 900, a 200-byte chunk makes 1100, so it is never
    // stored. Returning anything other than n makes libcurl abort.
    if (sink->received + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->received += n;
    return sink->put(data, n) ? n : 0;
}

Status perform(std::string_view address, Sink& sink, const FetchOptions& options) {
    static std::once_flag once;
    // libcurl's global set-up must run before the first handle and is not thread-safe, so it runs
    // once per process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    auto parsed = url::parse(address);
    if (!parsed || parsed->scheme != "https") return fail("The update address is not https");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("The update request could not be prepared");
    const std::string u(address);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Allowing only https for redirects makes a redirect elsewhere fail with
    // CURLE_UNSUPPORTED_PROTOCOL, which is reported below.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_seconds);
    // An empty string accepts every encoding libcurl supports, and the write callback then sees
    // decoded bytes, so max_bytes bounds the decoded body.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    const std::string ca = options.ca_file ? options.ca_file->string() : std::string();
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    // The sink flags are checked before rc, because an abort from on_data also shows up as a
    // libcurl error that would hide the real cause.
    if (sink.too_large) return fail("The update server's answer is too large");
    if (!sink.write_error.empty()) return fail("Couldn't save the update: " + sink.write_error);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL)
        return fail("The update server sent us to an address that is not https");
    if (rc != CURLE_OK)
        return fail(std::string("The update server could not be reached: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return fail("The update server answered with status " + std::to_string(status));
    return {};
}

}  // namespace

Result<std::string> https_get(std::string_view address, std::uint64_t max_bytes,
                              const FetchOptions& options) {
    std::string body;
    Sink sink;
    sink.max_bytes = max_bytes;
    sink.put = [&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
    };
    if (auto s = perform(address, sink, options); !s) return fail(s.error());
    return body;
}

Status https_download(std::string_view address, int fd, std::uint64_t max_bytes,
                      const FetchOptions& options) {
    Sink sink;
    sink.max_bytes = max_bytes;
    // Each chunk goes to fd as it arrives, so after a failure the descriptor may already hold part
    // of the body.
    sink.put = [&](const char* d, std::size_t n) {
        auto w = files::write_all(fd, std::string_view(d, n));
        if (!w) sink.write_error = w.error();
        return w.has_value();
    };
    return perform(address, sink, options);
}

}  // namespace zarvel::updater
