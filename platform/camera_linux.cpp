// Video capture devices through V4L2: /dev/video<N>, asked with VIDIOC_QUERYCAP.
#include "platform/camera.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/files.hpp"

namespace zarvel::platform::camera {

namespace {

namespace fs = std::filesystem;

// The N of "videoN", or nothing for any other name.
std::optional<unsigned> video_number(const std::string& name) {
    constexpr std::string_view prefix = "video";
    // The name must start with "video" and have something after it, so a bare "video" is refused.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned n = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    auto [end, ec] = std::from_chars(first, last, n);
    // All the rest must be digits that fit an unsigned. "video0p", "video-1" and a number too big
    // to fit give nothing, and "video10" gives 10.
    if (ec != std::errc() || end != last) return std::nullopt;
    return n;
}

// The card name of a capture device, or nothing when it cannot be opened, asked, or does not capture.
std::optional<std::string> capture_name(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a busy or slow device.
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    v4l2_capability cap{};
    int rc;
    // The query is retried while it is only interrupted by a signal.
    do rc = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::nullopt;
    // When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this node alone rather than
    // the whole device. So a camera's metadata-only node is not listed as a second capture device.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) return std::nullopt;
    const char* card = reinterpret_cast<const char*>(cap.card);
    // card need not end in NUL, so strnlen stops at the field's size.
    return std::string(card, ::strnlen(card, sizeof cap.card));
}

}  // namespace

Result<std::vector<std::string>> list_video_capture_names() {
    std::error_code ec;
    fs::directory_iterator it("/dev", ec);
    if (ec) return fail(ec.message());
    std::vector<std::pair<unsigned, fs::path>> devices;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error partway through the listing fails the whole call, not just that entry.
        if (ec) return fail(ec.message());
        if (auto n = video_number(it->path().filename().string())) devices.emplace_back(*n, it->path());
    }
    // Sorted by number, so video2 comes before video10; the directory gives its entries in no set
    // order.
    std::sort(devices.begin(), devices.end());
    std::vector<std::string> names;
    for (const auto& [n, path] : devices)
        if (auto name = capture_name(path)) names.push_back(std::move(*name));
    return names;
}

}  // namespace zarvel::platform::camera
