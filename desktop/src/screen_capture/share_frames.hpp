#pragma once
// One-shot share frames (JPEG data URLs with a blank flag) and the demand-driven share sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/src/screen_capture/share_sources.hpp"

namespace zarvel::screen_capture {

struct ZarvelShareFrameRequest {
    std::string source_id;
    std::string kind;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::optional<std::uint8_t> jpeg_quality;
};

struct ShareFrameOptions {
    std::uint32_t max_width = 1280;
    std::uint32_t max_height = 720;
    std::uint8_t jpeg_quality = 72;
};
ShareFrameOptions normalize_share_frame_options(std::optional<std::uint32_t> max_width,
                                                std::optional<std::uint32_t> max_height,
                                                std::optional<std::uint8_t> jpeg_quality);

struct ShareFrame {
    std::string source_id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string data_url;
    bool blank = false;
    std::uint64_t sequence = 0;
    std::uint64_t captured_at_ms = 0;
};
json::Json share_frame_json(const ShareFrame& frame);

// A picture in B, G, R, A bytes.
struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};
bool is_blank_picture(const RgbaPicture& picture);
// The scaled and fixed-up size for a box (the worked sizes of the frames).
std::pair<std::uint32_t, std::uint32_t> share_frame_size(std::uint32_t w, std::uint32_t h, const ShareFrameOptions& o);

Result<RgbaPicture> capture_share_source(const SelectedShareSource& source);
Result<ShareFrame> encode_share_frame(const std::string& source_id, const RgbaPicture& picture,
                                      const ShareFrameOptions& options, std::uint64_t sequence);
Result<ShareFrame> capture_share_frame(const ZarvelShareFrameRequest& request);

// Record readers for the command layer.
Result<ZarvelShareFrameRequest> read_share_frame_request(const json::Json& value);

std::uint64_t unix_time_millis();

}  // namespace zarvel::screen_capture
