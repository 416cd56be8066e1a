#pragma once
// The tray image for a desktop state: the application icon at 32 x 32 with the voice mark (a tint,
// or a ringed disc with a slash or bars) and the unread dot. Pure: RGBA bytes in, RGBA bytes out.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zarvel::desktop_tray {

inline constexpr int kTrayMarkSize = 32;

// The icon's width × height RGBA pixels (red, green, blue, alpha), scaled to 32 x 32 with a
// three-lobe Lanczos filter unless it already is, then marked for voice and unread items (N).
// Nothing when the size does not fit the pixels (or overflows).
std::optional<std::vector<std::uint8_t>> draw_tray_mark(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                        std::uint32_t height, std::string_view voice,
                                                        std::uint32_t unread_items);

// Scales RGBA pixels with a three-lobe Lanczos filter (each channel on its own, clamped).
std::vector<std::uint8_t> lanczos3_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t out_width, std::uint32_t out_height);

}  // namespace zarvel::desktop_tray
