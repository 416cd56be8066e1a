#pragma once
// The preview status and the preview host's output lines.
//
// The host writes one UTF-8 JSON object per line, each line at most 4096 bytes with its line feed.
// Each kept line becomes the whole status, stamped with the generation of the start that launched the
// host; a line of another generation's reader is never stored. Every status object is written with its
// keys in ascending byte order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_fwd.hpp"
#include "common/poison.hpp"

namespace zarvel::media_preview {

inline constexpr std::size_t kMaxStatusLine = 4096;
inline constexpr std::size_t kReadBuffer = 8192;

json::Json idle_status();
json::Json starting_status(const std::string& generation);
json::Json failed_status(const std::string& generation);
json::Json stopped_status();

// The value with the keys of every object in ascending byte order.
json::Json sorted_keys(const json::Json& value);

// Reads lines through an 8192-byte buffer, never keeping more than 4097 bytes of one line.
class PreviewLineReader {
public:
    // Fills the span; answers the number of bytes read, 0 at the end of the output, < 0 on failure.
    using Source = std::function<std::ptrdiff_t(std::span<char>)>;
    explicit PreviewLineReader(Source source);

    // The next line with its line feed. False at the end of the output, on a read failure, and for a
    // line longer than 4096 bytes or one the output ended in the middle of: the rest is not read.
    bool next(std::string& line);

private:
    bool fill();
    Source source_;
    std::string buffer_;
    std::size_t start_ = 0, end_ = 0;
};

// Stores a status line's value for the generation; false when the reading must end (the status belongs
// to another generation, or its lock is poisoned).
bool store_status_line(Poisonable<json::Json>& status, const std::string& generation, const json::Json& value);

// End of output: the failed object, unless the status says "failed" or "stopped" or is not this
// generation's.
void finish_status(Poisonable<json::Json>& status, const std::string& generation);

// The whole output reader: lines until the end, a broken line or another generation, then the end rule.
void read_status_lines(Poisonable<json::Json>& status, const std::string& generation, PreviewLineReader& reader);

}  // namespace zarvel::media_preview
