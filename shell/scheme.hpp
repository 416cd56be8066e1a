#pragma once
// Custom URI schemes of the web views. A page of the web view asks `<scheme>://localhost/<path>`;
// the shell hands the request to the scheme's handler on the main thread together with a responder
// that delivers exactly one response, now or later, from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::shell {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct SchemeRequest {
    std::string method;  // "GET", "POST", …
    std::string uri;     // the whole URI, e.g. "zarclip://localhost/clip%201.mp4"
    std::vector<HttpHeader> headers;
    std::vector<std::uint8_t> body;
    std::string window;  // label of the window whose web view asked

    // First header of that name (names compared without regard to ASCII case), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A response body that is read piece by piece (a large file) instead of being held in memory.
// One reader at a time, on a thread of the web view's choosing.
class SchemeBodyStream {
public:
    virtual ~SchemeBodyStream() = default;
    // The number of bytes the stream yields.
    virtual std::uint64_t length() const = 0;
    // Up to out.size() bytes; 0 at the end; an error sentence when reading fails.
    virtual Result<std::size_t> read(std::span<char> out) = 0;
};

struct SchemeResponse {
    int status = 200;
    // Content-Type is taken from here too ("application/octet-stream" when none is given).
    std::vector<HttpHeader> headers;
    std::vector<std::uint8_t> body;            // the body, when stream is null
    std::shared_ptr<SchemeBodyStream> stream;  // else the body
};

// Delivers one response. Copies share one answer; the first response wins. When the last copy goes
// away unanswered the request is answered 500 with an empty body. Callable from any thread.
class SchemeResponder {
public:
    using Sink = std::function<void(SchemeResponse)>;

    SchemeResponder() = default;
    explicit SchemeResponder(Sink sink);

    void respond(SchemeResponse response) const;
    bool pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

// The path of a scheme URI ("zarclip://localhost/a%20b.mp4?x" gives "/a%20b.mp4"), not decoded.
std::string uri_path(std::string_view uri);

}  // namespace zarvel::shell
