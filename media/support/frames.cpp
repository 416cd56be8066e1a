/*
 * Moves length-prefixed JSON command frames over raw file descriptors. read_frame reads a 4-byte
 * big-endian length and then the body through read_exact, which retries on EINTR and stops at end
 * of stream. write_frame builds the same header and sends both parts through write_exact.
 * write_reply wraps a command result in a reply object and falls back to a short failure reply
 * when the text would exceed the frame limit.
 */
#include "media/support/frames.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/json.hpp"

namespace zarvel::media {

namespace {

// Reads exactly n bytes; the count read.
std::size_t read_exact(int fd, char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        // Stops early on end of stream (0) or on any error other than EINTR, so callers compare
        // the returned count with n.
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

bool write_exact(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

FrameRead read_frame(int fd, std::string& text) {
    std::array<char, 4> head{};
    const std::size_t got = read_exact(fd, head.data(), head.size());
    // No byte at all before the stream ended is a clean end; a partial header counts as a torn
    // frame.
    if (got == 0) return FrameRead::end;
    if (got < head.size()) return FrameRead::incomplete;
    std::uint32_t n = 0;
    // Big-endian: bytes 00 00 01 00 give 256.
    for (char c : head) n = (n << 8) | static_cast<std::uint8_t>(c);
    if (n == 0 || n > kFrameLimit) return FrameRead::bad_length;
    text.assign(n, '\0');
    if (read_exact(fd, text.data(), n) != n) return FrameRead::incomplete;
    return FrameRead::frame;
}

bool write_frame(int fd, std::string_view text) {
    if (text.empty() || text.size() > kFrameLimit) return false;
    const auto n = static_cast<std::uint32_t>(text.size());
    const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
    return write_exact(fd, head, 4) && write_exact(fd, text.data(), text.size());
}

bool write_reply(int fd, const json::Json& sequence, bool ok, const json::Json& value_or_reason) {
    json::Json reply = {{"sequence", sequence}, {"ok", ok}};
    if (ok)
        reply["value"] = value_or_reason;
    else
        reply["reason"] = value_or_reason;
    std::string text = json::dump(reply);
    // The fallback keeps the same sequence, so the sender can still match the answer.
    if (text.size() > kFrameLimit)
        text = json::dump({{"sequence", sequence}, {"ok", false}, {"reason", "Endpoint reply too large"}});
    return write_frame(fd, text);
}

}  // namespace zarvel::media
