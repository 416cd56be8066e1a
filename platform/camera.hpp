#pragma once
// Video capture devices: the names the system gives the cameras attached now, in device order.
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zarvel::platform::camera {

// The name of every video capture device that could be opened and asked, in device order (names as
// the driver reports them, untrimmed). No devices is an empty list; the error is the system's text
// when the device folder cannot be listed at all.
Result<std::vector<std::string>> list_video_capture_names();

}  // namespace zarvel::platform::camera
