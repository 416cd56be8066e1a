#pragma once
// The clip media scheme: answers a web view's request for a clip file, whole or as one byte range,
// and echoes the page's origin when it is one of the program's own.
//
// The request and response are plain records, independent of the shell. A response carries its body
// either as bytes (small answers) or as a stream over the answered span of the open file, so a large
// clip is never read whole into memory. Each request runs on a thread of its own; nothing is shared
// between requests.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace zarvel::clips {

using Header = std::pair<std::string, std::string>;

struct ClipRequest {
    std::string method;
    std::string uri;  // e.g. "zarclip://localhost/My%20Clip.mp4"
    std::vector<Header> headers;
    std::string body;
};

// The page origins whose requests get Access-Control-Allow-Origin: the program's own page origin,
// the page origins in their http and https forms, and the front-end development server.
inline constexpr std::array<std::string_view, 5> kClipAllowedOrigins = {
    "zarvel://localhost", "http://zarvel.localhost", "https://zarvel.localhost", "http://localhost:5173",
    "http://127.0.0.1:5173"};

// An open-ended range covers at most this many bytes.
inline constexpr std::uint64_t kOpenRangeCap = 8ull * 1024 * 1024;
// Spans up to this size are answered as bytes; larger ones as a stream.
inline constexpr std::uint64_t kInlineBodyLimit = 1024 * 1024;

// The answered span of one open clip file. One reader at a time; the file stays open until the
// stream is dropped or closed.
class ClipBodyStream {
public:
    ClipBodyStream(files::Fd fd, std::uint64_t start, std::uint64_t length, std::string prefetched);
    std::uint64_t length() const { return length_; }
    // Reads up to out.size() bytes of the span; 0 once all of it was read. Fails when the file can no
    // longer be read or ends before the span does; every later call fails the same way.
    Result<std::size_t> read(std::span<char> out);
    // Closes the file early; later reads fail.
    void close();

private:
    files::Fd fd_;
    std::uint64_t start_;
    std::uint64_t length_;
    std::uint64_t done_ = 0;
    std::string prefetched_;  // the span's first bytes, read before answering
    std::string error_;
};

struct ClipResponse {
    int status = 500;
    std::vector<Header> headers;
    std::string body;                        // the body, when stream is null
    std::shared_ptr<ClipBodyStream> stream;  // else the body (Content-Length bytes)

    std::uint64_t content_length() const { return stream ? stream->length() : body.size(); }
    // The first value of a header (names compared without regard to ASCII case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct ByteRange {
    bool partial = false;  // true: 206 with Content-Range
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t size = 0;
    std::uint64_t length() const { return size == 0 ? 0 : end - start + 1; }
};

// The span to answer for a Range header value (or none) over a file of `size` bytes.
ByteRange choose_range(std::optional<std::string_view> range, std::uint64_t size);
// The clip name named by a request URI: its path without leading '/', percent-decoded; "" when an
// escape is malformed or the result is not UTF-8.
std::string clip_name_from_uri(std::string_view uri);
// The origin to echo for an Origin header value, or none.
std::optional<std::string> allowed_origin(std::optional<std::string_view> origin);

// A response with this status, an empty body and (for an allowed origin) the origin headers.
ClipResponse clip_media_response(const std::optional<std::string>& origin, int status);

ClipResponse serve_clip_media(ClipRequest request);

using ClipResponder = std::function<void(ClipResponse)>;
// The body of a request's thread: serves the request and answers through the responder exactly
// once, also when serving fails unexpectedly (500).
void clip_request_thread_main(ClipRequest request, ClipResponder responder);
// Serves the request on a new detached thread. When no thread can be started the request is
// answered with 500 at once, on the calling thread.
void spawn_clip_request_thread(ClipRequest request, ClipResponder responder);

}  // namespace zarvel::clips
