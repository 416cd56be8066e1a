#pragma once
// The first icon of a Windows executable, read from its resources by a bounded reader of our own:
// every offset and size is checked against the file and against the section that holds it, the
// resource tree is walked at its three fixed levels only, and nothing is recursive on file data.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvel::activity_detect {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, rows top-down
};

// Reads `size` bytes at `offset`; none when the range is not inside the source.
using ReadAt =
    std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t offset, std::size_t size)>;

struct PeLimits {
    std::size_t max_sections = 96;
    std::size_t max_entries_per_directory = 4096;
    std::size_t max_icon_bytes = 4 * 1024 * 1024;
};

// The bytes of the icon image of the first icon group that best fits `wanted` pixels: a DIB
// (header, colour bits, mask) or a PNG. None when the file is no PE image or has no usable icon.
std::optional<std::vector<std::uint8_t>> first_icon_image(std::uint64_t file_size, const ReadAt& read,
                                                          std::uint32_t wanted, const PeLimits& limits = {});

// One icon image (DIB or PNG) decoded to RGBA: 32-bit colour keeps its alpha unless all of it is 0,
// in which case (as for 1-, 4-, 8- and 24-bit colour) the mask decides: set mask bits are
// transparent, the rest opaque.
std::optional<RgbaImage> decode_icon_image(std::span<const std::uint8_t> bytes);

// Area-averaging resample of an RGBA image.
RgbaImage resize_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// An executable's first icon at 64 × 64 as PNG bytes; none for a path of 1025 bytes or more, a file
// that is no PE image, or one without icons.
std::optional<std::string> extract_exe_icon(const std::filesystem::path& file, std::string_view image_path);

// Parses a whole in-memory file (for tests and fuzzing): the decoded first icon, unscaled.
std::optional<RgbaImage> first_icon_of(std::span<const std::uint8_t> file);

}  // namespace zarvel::activity_detect
