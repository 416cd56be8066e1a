/*
 * Builds the preview status objects and turns the preview host's output into status updates.
 * PreviewLineReader cuts the output into bounded lines. parse_status_line sorts each line into a
 * status, a skip, or malformed. store_status_line replaces the shared status only while that
 * status still carries the reader's generation. read_status_lines chains these steps, and
 * finish_status then marks the preview failed unless it has already ended. The status must hold
 * this generation before reading starts, as starting_status does; otherwise the first store fails
 * and reading ends.
 */
#include "desktop/src/screen_capture/preview_status.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/json.hpp"

namespace zarvel::media_preview {

using json::Json;

Json idle_status() {
    Json s = Json::object();
    s["encrypted"] = false;
    s["state"] = "idle";
    return s;
}

// The stamp is what lets the reader's first store_status_line pass its generation check.
Json starting_status(const std::string& generation) {
    Json s = Json::object();
    s["encrypted"] = false;
    s["generation"] = generation;
    s["state"] = "starting";
    return s;
}

// This is what finish_status writes when the output ends without a final state.
Json failed_status(const std::string& generation) {
    Json s = Json::object();
    s["encrypted"] = false;
    s["error"] = "Native preview closed unexpectedly";
    s["generation"] = generation;
    s["state"] = "failed";
    return s;
}

Json stopped_status() {
    Json s = Json::object();
    s["encrypted"] = false;
    s["state"] = "stopped";
    return s;
}

// Array order is kept and scalars come back unchanged; only object keys are sorted, at every
// depth.
Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sorted_keys(v));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // std::string comparison gives byte order, so "Z" sorts before "a".
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    Json out = Json::object();
    for (const std::string* k : keys) out[*k] = sorted_keys(value.at(*k));
    return out;
}

PreviewLineReader::PreviewLineReader(Source source) : source_(std::move(source)), buffer_(kReadBuffer, '\0') {}

bool PreviewLineReader::fill() {
    // Pending bytes are moved to the front so that new input is always appended after them.
    if (start_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= start_;
        start_ = 0;
    }
    // With no free space a read would get an empty span, so a full buffer ends the reading here
    // instead.
    if (end_ == buffer_.size()) return false;
    const std::ptrdiff_t n = source_(std::span(buffer_.data() + end_, buffer_.size() - end_));
    // The end of output (0) and a read failure (negative) both stop the reading the same way.
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
}

bool PreviewLineReader::next(std::string& line) {
    line.clear();
    // Bytes already searched are not searched again after each fill.
    std::size_t scanned = 0;  // bytes of the pending line already looked at
    for (;;) {
        const char* begin = buffer_.data() + start_;
        const std::size_t pending = end_ - start_;
        // At most 4097 bytes are searched. For example, a feed at offset 4096 gives a 4097-byte
        // line, which is rejected below.
        const std::size_t limit = std::min(pending, kMaxStatusLine + 1);
        const char* feed = static_cast<const char*>(std::memchr(begin + scanned, '\n', limit - scanned));
        if (feed) {
            // A feed at offset 4095 gives n = 4096, the longest line accepted.
            const std::size_t n = static_cast<std::size_t>(feed - begin) + 1;
            if (n > kMaxStatusLine) return false;
            line.assign(begin, n);
            // Only the returned line is consumed; any bytes after it wait for the next call.
            start_ += n;
            return true;
        }
        // 4097 bytes without a line feed: longer than any line may be.
        if (limit > kMaxStatusLine) return false;
        scanned = limit;
        // A trailing line without a line feed is never returned.
        if (!fill()) return false;  // the end of the output, mid-line or between lines
    }
}

namespace {

// What one line means.
enum class LineKind {
    status,     // value is the status to store (an object, or null made into an empty object)
    skip,       // a diagnostic, or valid JSON that is not an object
    malformed,  // not JSON: the reading ends
};
struct ParsedLine {
    LineKind kind;
    Json value;
};

ParsedLine parse_status_line(std::string_view line) {
    auto value = json::parse_strict(line);
    if (!value) return {LineKind::malformed, nullptr};
    // A JSON null becomes an empty object, which store_status_line then stamps with the
    // generation.
    if (value->is_null()) return {LineKind::status, Json::object()};
    if (!value->is_object()) return {LineKind::skip, nullptr};
    const Json* diagnostic = json::member(*value, "diagnostic");
    // Only a diagnostic that is exactly true is skipped; false or a non-boolean value is stored as
    // status.
    if (diagnostic && diagnostic->is_boolean() && diagnostic->get<bool>()) return {LineKind::skip, nullptr};
    return {LineKind::status, std::move(*value)};
}

// A missing or non-string generation counts as another generation.
bool is_generation(const Json& status, const std::string& generation) {
    const Json* g = json::member(status, "generation");
    return g && g->is_string() && g->get_ref<const std::string&>() == generation;
}

}  // namespace

bool store_status_line(Poisonable<Json>& status, const std::string& generation, const Json& value) {
    // The copy is stamped and sorted before the lock is taken, so any generation the host wrote is
    // overwritten and the lock covers only the check and the swap.
    Json stored = value;
    stored["generation"] = generation;
    stored = sorted_keys(stored);
    auto current = status.lock();
    if (!current) return false;
    // A status replaced by another start, or by one without a generation, means this reader's
    // preview is over.
    if (!is_generation(**current, generation)) return false;
    **current = std::move(stored);
    return true;
}

void finish_status(Poisonable<Json>& status, const std::string& generation) {
    auto current = status.lock();
    if (!current || !is_generation(**current, generation)) return;
    const Json* state = json::member(**current, "state");
    // A final state that is already stored, whether from the host or from a stop, is kept.
    if (state && state->is_string() && (*state == "failed" || *state == "stopped")) return;
    **current = failed_status(generation);
}

void read_status_lines(Poisonable<Json>& status, const std::string& generation, PreviewLineReader& reader) {
    std::string line;
    while (reader.next(line)) {
        ParsedLine parsed = parse_status_line(line);
        // A malformed line still reaches finish_status below, unlike the return taken for another
        // generation.
        if (parsed.kind == LineKind::malformed) break;
        if (parsed.kind == LineKind::skip) continue;
        // Another generation (or none) in the status: the preview this reader served is over.
        if (!store_status_line(status, generation, parsed.value)) return;
    }
    finish_status(status, generation);
}

}  // namespace zarvel::media_preview
