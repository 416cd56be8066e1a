#pragma once
// The engine's screen capture over the windows facility, until the shared capture session takes
// its place: pictures of one monitor, only when it changed and at most `fps` a second.
#include <functional>

#include "desktop/src/clip_engine/engine_media.hpp"

namespace zarvel::clip_engine {

// Runs until `stop` answers true (checked at least every 16 ms). Fails with "Invalid Zarvel share
// source id", "Selected monitor is no longer available" or the facility's sentence.
Status capture_screen_for_clips(const std::string& source_id, std::uint8_t fps, const std::function<bool()>& stop,
                                const std::function<void(win_capture::CapturedFrame)>& sink);

}  // namespace zarvel::clip_engine
