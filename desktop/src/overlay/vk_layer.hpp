#pragma once
// The Vulkan overlay layer: its manifest in the user's implicit layer folder (written, removed),
// whether its library is there, and whether the layer is drawing now.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::overlay {

namespace fs = std::filesystem;

inline constexpr std::string_view kVkLayerLibrary = "libzarvel_vk_layer.so";
inline constexpr std::string_view kVkLayerManifest = "zarvel_overlay_layer.json";
inline constexpr std::uint32_t kVkEngagedTag = 0x5A564B31;  // "ZVK1", Z the most significant byte

// The library beside the running program, when something is there.
std::optional<fs::path> find_vk_layer_library();
// <data home>/vulkan/implicit_layer.d/zarvel_overlay_layer.json; none without a data home.
std::optional<fs::path> vk_layer_manifest_path();

// The manifest naming the library by its absolute path (written as a JSON string, every character
// that needs it escaped). The layer stays inert unless its enable variable is set, and its disable
// variable switches it off.
std::string vk_layer_manifest(std::string_view library_path);

// Writes the manifest (atomically) for the library; the error is the sentence the page gets.
Result<bool> install_vk_layer(const std::optional<fs::path>& library,
                              const std::optional<fs::path>& manifest);
// Removes the manifest; true also when there was none.
Result<bool> uninstall_vk_layer(const std::optional<fs::path>& manifest);

// The shared memory name the layer announces itself under (per user).
std::string vk_engaged_section_name();
// True while the layer's section holds the tag in its first word.
bool vk_layer_engaged();

}  // namespace zarvel::overlay
