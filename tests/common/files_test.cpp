#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "common/files.hpp"
#include "platform/known_folders.hpp"

using namespace zarvel;
namespace fs = std::filesystem;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/zarvel-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(Files, AtomicWriteIsPrivateAndLeavesNoTemporary) {
    TempDir t;
    const auto dir = t.path / "a" / "b";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(files::write_file_atomic(dir / "f.json", "one"));
    ASSERT_TRUE(files::write_file_atomic(dir / "f.json", "two"));
    ASSERT_EQ(::stat((dir / "f.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*files::read_regular_file(dir / "f.json", 10), "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // A link in place of the folder is refused.
    fs::create_directory_symlink(dir, t.path / "link");
    EXPECT_FALSE(files::ensure_private_dir(t.path / "link"));
}

TEST(Files, BoundedReadsRefuseSpecialFilesWithoutBlocking) {
    TempDir t;
    std::ofstream(t.path / "big") << std::string(100, 'x');
    ASSERT_EQ(::mkfifo((t.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink(t.path / "big", t.path / "link");
    fs::create_symlink(t.path / "fifo", t.path / "fifolink");

    EXPECT_EQ(files::read_regular_file(t.path / "big", 100)->size(), 100u);
    EXPECT_EQ(files::read_regular_file(t.path / "big", 99).error().kind, files::ReadError::too_large);
    EXPECT_EQ(files::read_regular_file(t.path / "missing", 10).error().kind, files::ReadError::missing);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(files::read_regular_file(t.path / "fifo", 10).error().kind, files::ReadError::not_regular);
    EXPECT_EQ(files::read_regular_file(t.path / "fifolink", 10, false).error().kind, files::ReadError::not_regular);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // did not hang on the FIFO
    EXPECT_EQ(files::read_regular_file(t.path / "link", 100).error().kind, files::ReadError::not_regular);
    EXPECT_TRUE(files::read_regular_file(t.path / "link", 100, false));
}

TEST(KnownFolders, XdgValuesMustBeAbsolute) {
    TempDir t;
    ::setenv("HOME", t.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(*platform::data_home(), t.path / ".local" / "share");
    ::setenv("XDG_DATA_HOME", (t.path / "d").c_str(), 1);
    EXPECT_EQ(*platform::data_home(), t.path / "d");
    ::setenv("XDG_CONFIG_HOME", (t.path / "c").c_str(), 1);
    fs::create_directories(t.path / "c");
    std::ofstream(t.path / "c" / "user-dirs.dirs") << "# x\nXDG_VIDEOS_DIR=\"$HOME/Clips here\"\n";
    EXPECT_EQ(*platform::videos_dir(), t.path / "Clips here");
    EXPECT_EQ(*platform::desktop_dir(), t.path / "Desktop");
}
