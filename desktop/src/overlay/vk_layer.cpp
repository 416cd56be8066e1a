/*
 * Finds the Vulkan overlay layer library beside the running executable, writes or removes its JSON
 * manifest under the user's data home, and reports whether the layer is drawing. install_vk_layer
 * takes the library and manifest paths from find_vk_layer_library and vk_layer_manifest_path and
 * writes the text built by vk_layer_manifest. vk_layer_engaged reads a per-user shared memory
 * section, named by vk_engaged_section_name, that the layer fills.
 */
#include "desktop/src/overlay/vk_layer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/files.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::overlay {

namespace {

// A JSON string body: quote, backslash and control characters escaped.
std::string json_escape(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

std::optional<fs::path> find_vk_layer_library() {
    std::error_code ec;
    // The /proc/self/exe link resolves to the running executable, so the library is looked for in
    // that executable's directory.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return std::nullopt;
    const fs::path library = self.parent_path() / kVkLayerLibrary;
    // A status error also yields nothing, even when exists() reports false.
    if (!fs::exists(fs::status(library, ec)) || ec) return std::nullopt;
    return library;
}

std::optional<fs::path> vk_layer_manifest_path() {
    const auto data = platform::data_home();
    if (!data) return std::nullopt;
    // With a data home of ~/.local/share this gives
    // ~/.local/share/vulkan/implicit_layer.d/zarvel_overlay_layer.json.
    return *data / "vulkan" / "implicit_layer.d" / kVkLayerManifest;
}

std::string vk_layer_manifest(std::string_view library_path) {
    return "{\n"
           "  \"file_format_version\": \"1.2.0\",\n"
           "  \"layer\": {\n"
           "    \"name\": \"VK_LAYER_ZARVEL_overlay\",\n"
           "    \"type\": \"GLOBAL\",\n"
           "    \"library_path\": \"" +
           json_escape(library_path) +
           "\",\n"
           "    \"api_version\": \"1.4.0\",\n"
           "    \"implementation_version\": \"1\",\n"
           "    \"description\": \"Zarvel in-game overlay (Vulkan). Transparent no-op outside Minecraft.\",\n"
           "    \"enable_environment\": { \"ZARVEL_OVERLAY_ENABLE\": \"1\" },\n"
           "    \"disable_environment\": { \"ZARVEL_OVERLAY_DISABLE\": \"1\" }\n"
           "  }\n"
           "}\n";
}

Result<bool> install_vk_layer(const std::optional<fs::path>& library,
                              const std::optional<fs::path>& manifest) {
    if (!library) return fail("The Vulkan overlay layer library was not found; it has to be built first");
    if (!manifest) return fail("LOCALAPPDATA is not set");
    std::error_code ec;
    fs::create_directories(manifest->parent_path(), ec);
    if (ec) return fail("Unable to create overlay dir: " + ec.message());
    fs::path absolute = fs::absolute(*library, ec);
    // If it cannot be made absolute, the path is written as given.
    if (ec) absolute = *library;
    if (auto written = files::write_file_atomic(*manifest, vk_layer_manifest(absolute.string()), 0644);
        !written)
        return fail("Unable to write overlay manifest: " + written.error());
    return true;
}

Result<bool> uninstall_vk_layer(const std::optional<fs::path>& manifest) {
    if (!manifest) return true;
    std::error_code ec;
    // A remove error is ignored, so the result is true on every path.
    fs::remove(*manifest, ec);
    return true;
}

std::string vk_engaged_section_name() {
    // The user id keeps users apart, e.g. uid 1000 gives /zarvel_vk_overlay_engaged-1000.
    return "/zarvel_vk_overlay_engaged-" + std::to_string(::getuid());
}

bool vk_layer_engaged() {
    // If the section is missing or is a symlink, the open fails and the answer is false.
    const int fd = ::shm_open(vk_engaged_section_name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat st {};
    bool engaged = false;
    // Only a section owned by this user and at least four bytes long is mapped and read.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && st.st_size >= 4) {
        void* view = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            const auto* b = static_cast<const unsigned char*>(view);
            // Byte 0 is the least significant byte, so the word comes out the same on any host
            // byte order.
            const std::uint32_t word =
                static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
            engaged = word == kVkEngagedTag;
            ::munmap(view, 4);
        }
    }
    ::close(fd);
    return engaged;
}

}  // namespace zarvel::overlay
