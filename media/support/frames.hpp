#pragma once
// Command frames on standard streams: a 4-byte big-endian length (1 to 524,288) and that many bytes of
// UTF-8 JSON text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zarvel::media {

inline constexpr std::size_t kFrameLimit = 524288;

enum class FrameRead { frame, end, bad_length, incomplete };

// Reads one frame from fd into text.
FrameRead read_frame(int fd, std::string& text);
// Writes one frame (length and text); false when the pipe is gone or the text is out of bounds.
bool write_frame(int fd, std::string_view text);
// Writes the reply {"ok", "reason"|"value", "sequence"} for a command's sequence number.
bool write_reply(int fd, const json::Json& sequence, bool ok, const json::Json& value_or_reason);

}  // namespace zarvel::media
