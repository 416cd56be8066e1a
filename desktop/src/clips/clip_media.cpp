/*
 * Serves clip bytes for media requests. serve_clip_media takes the clip name from the request URI,
 * opens the file and picks a byte range from the Range header. A small range is read fully into
 * the body; a larger one becomes a ClipBodyStream that first hands out a prefetched buffer and
 * then reads the rest of the file. The Origin is echoed only when it is in kClipAllowedOrigins,
 * and that holds for error answers too. spawn_clip_request_thread runs each request on its own
 * detached thread, where clip_request_thread_main turns exceptions into a 500 and passes the
 * response to the responder.
 */
#include "desktop/src/clips/clip_media.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "common/url.hpp"
#include "common/files_at.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "desktop/src/clips/clip_names.hpp"

namespace zarvel::clips {

namespace {

// The first bytes of a streamed span are read before answering, so that a file that cannot be read
// at all still gets a 500 instead of a stream that fails at once.
constexpr std::size_t kPrefetch = 64 * 1024;

// Case folding is for ASCII letters only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

// Header names match without regard to case, and the first match wins, so later duplicates are
// ignored.
std::optional<std::string_view> first_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

// Tab and visible ASCII (0x20 to 0x7E) only.
bool is_header_text(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The digits-only check rejects signs, spaces and "0x". A value above 2^64−1 makes from_chars
// fail, which gives none.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Reads exactly out.size() bytes at offset; fails on an error or when the file ends first.
Status read_exact(int fd, std::uint64_t offset, std::span<char> out) {
    std::size_t got = 0;
    // read_at may return fewer bytes than asked for, so the loop keeps reading until the span is
    // full.
    while (got < out.size()) {
        auto n = files::read_at(fd, offset + got, out.subspan(got));
        if (!n) return fail(n.error());
        if (*n == 0) return fail("The clip ended early.");
        got += *n;
    }
    return {};
}

void add_origin_headers(std::vector<Header>& headers, const std::optional<std::string>& origin) {
    if (!origin) return;
    headers.emplace_back("Access-Control-Allow-Origin", *origin);
    headers.emplace_back("Vary", "Origin");
}

}  // namespace

ClipBodyStream::ClipBodyStream(files::Fd fd, std::uint64_t start, std::uint64_t length,
                               std::string prefetched)
    : fd_(std::move(fd)), start_(start), length_(length), prefetched_(std::move(prefetched)) {
    // Prefetched bytes beyond the range length are dropped, so the stream never hands out more
    // than length_.
    if (prefetched_.size() > length_) prefetched_.resize(static_cast<std::size_t>(length_));
}

Result<std::size_t> ClipBodyStream::read(std::span<char> out) {
    // Errors are sticky: once a read has failed or the stream was closed early, every later read
    // fails with the same message.
    if (!error_.empty()) return fail(error_);
    if (done_ >= length_ || out.empty()) return 0;
    const std::uint64_t left = length_ - done_;
    // The output span is cut to the bytes left in the range, so the file is never read past start_
    // + length_.
    if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
    if (done_ < prefetched_.size()) {
        const std::size_t n = std::min<std::size_t>(out.size(), prefetched_.size() - done_);
        std::copy_n(prefetched_.data() + done_, n, out.data());
        done_ += n;
        // Once the buffer is used up it is freed; its size becomes 0, so later reads skip this
        // branch and go to the file at start_ + done_.
        if (done_ == prefetched_.size()) std::string().swap(prefetched_);  // the file serves the rest
        return n;
    }
    if (!fd_) {
        error_ = "The clip was closed.";
        return fail(error_);
    }
    auto n = files::read_at(fd_.get(), start_ + done_, out);
    if (!n) {
        error_ = n.error();
        return fail(error_);
    }
    if (*n == 0) {
        error_ = "The clip ended early.";
        return fail(error_);
    }
    done_ += *n;
    // The descriptor is released as soon as the last byte has been handed out.
    if (done_ == length_) fd_ = files::Fd();
    return *n;
}

void ClipBodyStream::close() {
    fd_ = files::Fd();
    // Closing before the end records an error, so a later read fails instead of returning 0 as if
    // the body were complete.
    if (done_ < length_ && error_.empty()) error_ = "The clip was closed.";
}

std::optional<std::string_view> ClipResponse::header(std::string_view name) const {
    return first_header(headers, name);
}

ByteRange choose_range(std::optional<std::string_view> range, std::uint64_t size) {
    // The default is the whole file, 200, with end at size−1; an empty file gives end 0.
    ByteRange whole{false, 0, size == 0 ? 0 : size - 1, size};
    // Only a single "bytes=start-end" or "bytes=start-" is honoured. A suffix form such as
    // "bytes=-500", a malformed value or non-header text falls back to the whole file.
    if (!range || !is_header_text(*range) || !range->starts_with("bytes=")) return whole;
    const std::string_view rest = range->substr(6);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return whole;
    const auto start = parse_decimal(trim_ascii(rest.substr(0, dash)));
    if (!start) return whole;
    const std::string_view last = trim_ascii(rest.substr(dash + 1));
    std::uint64_t end = 0;
    if (last.empty()) {
        // An open range reaches at most kOpenRangeCap bytes from its start, and the sum is clamped
        // to prevent uint64 overflow. For example, with size 1000 and start 100, the end is 999
        // whenever the cap is at least 900.
        const std::uint64_t reach = *start > std::numeric_limits<std::uint64_t>::max() - kOpenRangeCap
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : *start + kOpenRangeCap;
        const std::uint64_t m = std::min(size, reach);
        end = m == 0 ? 0 : m - 1;
    } else {
        const auto e = parse_decimal(last);
        if (!e) return whole;
        // An end past the file is cut to the last byte, so "bytes=0-5000" on a 1000-byte file
        // gives 0-999.
        end = std::min(*e, size == 0 ? 0 : size - 1);
    }
    // A start at or past the end, or an end before the start, gives the whole file as a 200, not a
    // 416. For example, "bytes=1000-" on 1000 bytes gives the whole file.
    if (*start >= size || end < *start) return whole;
    return ByteRange{true, *start, end, size};
}

std::string clip_name_from_uri(std::string_view uri) {
    std::string_view path = uri.substr(0, uri.find_first_of("?#"));
    if (const auto sep = path.find("://"); sep != std::string_view::npos) {
        path.remove_prefix(sep + 3);
        const auto slash = path.find('/');
        // An authority with no path after it leaves an empty name.
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    } else if (const auto colon = path.find(':'); colon != std::string_view::npos) {
        path.remove_prefix(colon + 1);
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto name = url::percent_decode_strict(path);
    if (!name || !is_valid_utf8(*name)) return {};
    return *name;
}

std::optional<std::string> allowed_origin(std::optional<std::string_view> origin) {
    if (!origin || !is_header_text(*origin)) return std::nullopt;
    for (std::string_view allowed : kClipAllowedOrigins)
        if (*origin == allowed) return std::string(allowed);
    return std::nullopt;
}

ClipResponse clip_media_response(const std::optional<std::string>& origin, int status) {
    ClipResponse r;
    r.status = status;
    add_origin_headers(r.headers, origin);
    return r;
}

ClipResponse serve_clip_media(ClipRequest request) {
    const auto origin = allowed_origin(first_header(request.headers, "Origin"));
    const std::string name = clip_name_from_uri(request.uri);
    auto clip = open_clip_file(name);
    if (!clip) return clip_media_response(origin, 404);

    const ByteRange range = choose_range(first_header(request.headers, "Range"), clip->size);
    const std::uint64_t length = range.length();

    ClipResponse r;
    r.status = range.partial ? 206 : 200;
    // Ranges up to kInlineBodyLimit are read whole into the body. Larger ones read only the
    // prefetch now, so an unreadable file still answers 500 before any stream is handed out.
    if (length <= kInlineBodyLimit) {
        r.body.assign(static_cast<std::size_t>(length), '\0');
        if (!read_exact(clip->fd.get(), range.start, r.body)) return clip_media_response(origin, 500);
    } else {
        std::string first(kPrefetch, '\0');
        if (!read_exact(clip->fd.get(), range.start, first)) return clip_media_response(origin, 500);
        r.stream =
            std::make_shared<ClipBodyStream>(std::move(clip->fd), range.start, length, std::move(first));
    }
    add_origin_headers(r.headers, origin);
    r.headers.emplace_back("Content-Type", "video/mp4");
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Content-Length", std::to_string(length));
    // For example, "bytes=100-199" of 1000 bytes gives Content-Length 100 and "bytes
    // 100-199/1000".
    if (range.partial)
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                    std::to_string(range.end) + "/" +
                                                    std::to_string(range.size));
    return r;
}

void clip_request_thread_main(ClipRequest request, ClipResponder responder) {
    // The origin is computed before the request is moved, so a 500 built after an exception still
    // carries the CORS headers.
    std::optional<std::string> origin = allowed_origin(first_header(request.headers, "Origin"));
    ClipResponse response;
    try {
        response = serve_clip_media(std::move(request));
    } catch (const std::exception& e) {
        diag("clips", std::string("clip request failed: ") + e.what());
        response = clip_media_response(origin, 500);
    } catch (...) {
        diag("clips", "clip request failed");
        response = clip_media_response(origin, 500);
    }
    // The thread is detached, so an exception escaping here would end the process; responder
    // failures are only logged.
    try {
        responder(std::move(response));
    } catch (const std::exception& e) {
        diag("clips", std::string("clip responder failed: ") + e.what());
    } catch (...) {
        diag("clips", "clip responder failed");
    }
}

void spawn_clip_request_thread(ClipRequest request, ClipResponder responder) {
    // The request and responder stay here until the thread surely runs, so that a failed start can
    // still answer.
    auto job =
        std::make_shared<std::pair<ClipRequest, ClipResponder>>(std::move(request), std::move(responder));
    try {
        // The lambda holds its own reference to the job, and std::thread reports a failed start as
        // system_error. In that case the request and responder are still in the job, below.
        std::thread([job] {
            clip_request_thread_main(std::move(job->first), std::move(job->second));
        }).detach();
    } catch (const std::system_error& e) {
        diag("clips", std::string("couldn't start a thread for a clip request: ") + e.what());
        auto origin = allowed_origin(first_header(job->first.headers, "Origin"));
        // The responder may be empty, so it is checked before the 500 is sent.
        if (job->second) job->second(clip_media_response(origin, 500));
    }
}

}  // namespace zarvel::clips
