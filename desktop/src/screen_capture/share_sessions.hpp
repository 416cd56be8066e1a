#pragma once
// Demand-driven screen-share sessions: a worker thread per session captures only when a frame was asked
// for, one capture answering every request pending then; at most 8 sessions.
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/src/screen_capture/share_frames.hpp"

namespace zarvel::screen_capture {

inline constexpr std::size_t kMaxShareSessions = 8;

struct ZarvelStartShareSessionRequest {
    ZarvelShareFrameRequest frame;
    std::optional<std::uint8_t> frame_rate;
};

Result<json::Json> start_screen_share_session(const ZarvelStartShareSessionRequest& request);
// Waits up to 1.2 s; call it off the main thread (done(reply) receives the result).
Result<json::Json> get_screen_share_session_frame(const std::string& session_id);
Result<json::Json> screen_share_session_stats(const std::string& session_id);
Status stop_screen_share_session(const std::string& session_id);

// Tests: replaces the capture step (nothing restores the real one).
using ShareCaptureFn = std::function<Result<ShareFrame>(const std::string& source_id, const ShareFrameOptions&,
                                                        std::uint64_t sequence)>;
void set_share_capture_for_tests(ShareCaptureFn fn);

}  // namespace zarvel::screen_capture
