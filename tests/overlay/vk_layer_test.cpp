/*
 * Tests the helpers for the Vulkan overlay layer. vk_layer_manifest builds the manifest JSON for a
 * library path. install_vk_layer and uninstall_vk_layer write and remove that manifest at a given
 * path, creating folders as needed. vk_layer_manifest_path derives the manifest's place from
 * XDG_DATA_HOME. vk_layer_engaged reports whether the section named by vk_engaged_section_name
 * begins with the expected tag word. Each test cleans up its temporary folder, its environment
 * variable or its shared memory section.
 */
#include "desktop/src/overlay/vk_layer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace ov = zarvel::overlay;
namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes so the manifest can be compared exactly. A missing file yields an
// empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    fs::path path;
    // mkdtemp replaces the X's in the buffer and creates the folder. The destructor then removes
    // the folder and everything the install test built under it.
    TempDir() {
        char pattern[] = "/tmp/zarvel-vk-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(VkLayer, ManifestBytes) {
    EXPECT_EQ(
        ov::vk_layer_manifest("/opt/zarvel/libzarvel_vk_layer.so"),
        "{\n"
        "  \"file_format_version\": \"1.2.0\",\n"
        "  \"layer\": {\n"
        "    \"name\": \"VK_LAYER_ZARVEL_overlay\",\n"
        "    \"type\": \"GLOBAL\",\n"
        "    \"library_path\": \"/opt/zarvel/libzarvel_vk_layer.so\",\n"
        "    \"api_version\": \"1.4.0\",\n"
        "    \"implementation_version\": \"1\",\n"
        "    \"description\": \"Zarvel in-game overlay (Vulkan). Transparent no-op outside Minecraft.\",\n"
        "    \"enable_environment\": { \"ZARVEL_OVERLAY_ENABLE\": \"1\" },\n"
        "    \"disable_environment\": { \"ZARVEL_OVERLAY_DISABLE\": \"1\" }\n"
        "  }\n"
        "}\n");
    // A quote, a backslash and a line feed in the path stay inside the string.
    const std::string m = ov::vk_layer_manifest("/a \"b\"\\c\nd/lib.so");
    EXPECT_NE(m.find(R"("library_path": "/a \"b\"\\c\u000ad/lib.so",)"), std::string::npos) << m;
}

TEST(VkLayer, InstallAndUninstallInTemporaryFolders) {
    TempDir dir;
    const fs::path library = dir.path / "app" / "libzarvel_vk_layer.so";
    fs::create_directories(library.parent_path());
    std::ofstream(library) << "elf";
    const fs::path manifest = dir.path / "data" / "vulkan" / "implicit_layer.d" / "zarvel_overlay_layer.json";
    // The data/vulkan/implicit_layer.d folders do not exist yet; install creates them before it
    // writes.
    ASSERT_EQ(ov::install_vk_layer(library, manifest), true);
    EXPECT_EQ(read(manifest), ov::vk_layer_manifest(library.string()));
    ASSERT_EQ(ov::install_vk_layer(library, manifest), true);  // twice: the same bytes
    EXPECT_EQ(read(manifest), ov::vk_layer_manifest(library.string()));
    EXPECT_EQ(ov::uninstall_vk_layer(manifest), true);
    EXPECT_FALSE(fs::exists(manifest));
    // Uninstalling a manifest that is already gone, or passing no path at all, still counts as
    // success.
    EXPECT_EQ(ov::uninstall_vk_layer(manifest), true);
    EXPECT_EQ(ov::uninstall_vk_layer(std::nullopt), true);

    // A missing library is refused before any file is written, which the following check confirms.
    const auto missing = ov::install_vk_layer(std::nullopt, manifest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The Vulkan overlay layer library was not found; it has to be built first");
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_EQ(ov::install_vk_layer(library, std::nullopt).error(), "LOCALAPPDATA is not set");
    // A file where the folder should be.
    std::ofstream(dir.path / "blocked") << "x";
    // Creating the folders fails because "blocked" is a plain file. The error is a fixed prefix
    // followed by the system's reason, so only the prefix is checked.
    const auto blocked = ov::install_vk_layer(library, dir.path / "blocked" / "vulkan" / "m.json");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Unable to create overlay dir: ")) << blocked.error();
}

TEST(VkLayer, ManifestPathFollowsTheDataFolder) {
    // XDG_DATA_HOME is saved and then restored or unset afterwards, so later tests see the
    // environment unchanged.
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/tmp/zarvel-data", 1);
    EXPECT_EQ(ov::vk_layer_manifest_path(),
              fs::path("/tmp/zarvel-data/vulkan/implicit_layer.d/zarvel_overlay_layer.json"));
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(VkLayer, EngagedOnlyWithTheTag) {
    const std::string name = ov::vk_engaged_section_name();
    ::shm_unlink(name.c_str());
    EXPECT_FALSE(ov::vk_layer_engaged());
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ov::vk_layer_engaged());  // empty: shorter than a word
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    // The section is mapped shared, so bytes written through `word` are what vk_layer_engaged
    // reads.
    auto* word = static_cast<unsigned char*>(::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_FALSE(ov::vk_layer_engaged());              // 0
    // As bytes in memory, these are the letters of the tag word least significant first. Changing
    // a single byte, as on the next lines, makes the word no longer match.
    const unsigned char tag[] = {'1', 'K', 'V', 'Z'};  // little-endian "ZVK1"
    std::memcpy(word, tag, 4);
    EXPECT_TRUE(ov::vk_layer_engaged());
    word[0] = '2';
    EXPECT_FALSE(ov::vk_layer_engaged());
    ::munmap(word, 64);
    ::close(fd);
    ::shm_unlink(name.c_str());
}
