/*
 * Checks the private-folder helpers, bounded file reads and the XDG folder lookup against a real
 * scratch folder under /tmp. Each test makes its own TempDir, whose destructor removes the whole
 * tree. The folder tests read modes back with stat. The read tests set up a FIFO and symlinks to
 * show that bounded reads refuse anything but a regular file. The last test changes HOME and XDG
 * variables in the process environment before asking for known folders.
 */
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
// Scratch folder for one test: mkdtemp replaces the trailing XXXXXX in place and creates a folder
// with a unique name, which is why the template is a writable char array and not a string literal.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/zarvel-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    // remove_all deletes the folder and everything a test put in it, removing symlinks as links
    // rather than following them to their targets.
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(Files, AtomicWriteIsPrivateAndLeavesNoTemporary) {
    TempDir t;
    const auto dir = t.path / "a" / "b";
    // Neither level exists yet, so ensure_private_dir must create the parent as well as the folder
    // itself.
    ASSERT_TRUE(files::ensure_private_dir(dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The 0777 mask strips the file type bits from st_mode, so only permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(files::write_file_atomic(dir / "f.json", "one"));
    // Writing twice over the same name shows that replacing an existing file keeps the 0600 mode
    // and stores the newer content.
    ASSERT_TRUE(files::write_file_atomic(dir / "f.json", "two"));
    ASSERT_EQ(::stat((dir / "f.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*files::read_regular_file(dir / "f.json", 10), "two");
    // Exactly one entry after two writes means that any temporary written next to f.json did not
    // survive.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // A link in place of the folder is refused.
    fs::create_directory_symlink(dir, t.path / "link");
    // The link points at a folder that has just passed the check, so the refusal can only come
    // from the link itself.
    EXPECT_FALSE(files::ensure_private_dir(t.path / "link"));
}

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // The 07777 mask keeps the sticky bit, so sticky cases compare as 01777; a failed stat gives
    // 0, which matches no expected mode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
}  // namespace

// Folders the program makes are 0700 whatever the umask (the missing parents too); the folder that
// holds a private folder must not be open to others' writes: this user's is repaired (0777 → 0755),
// a sticky one is fine as it is, another user's is refused.
TEST(Files, PrivateFoldersWhateverTheUmaskAndTheirParents) {
    TempDir t;
    // Folders are made under a fully open umask of 0 and then under 0077, which shows the 0700
    // result is set explicitly rather than taken from the mask; umask returns the previous mask so
    // it can be put back.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(files::ensure_private_dir(t.path / "p" / "q" / "r"));
    ::umask(0077);
    ASSERT_TRUE(files::ensure_private_dir(t.path / "s" / "t"));
    ::umask(old);
    for (const char* d : {"p", "p/q", "p/q/r", "s", "s/t"}) EXPECT_EQ(mode_of(t.path / d), 0700u) << d;

    // One parent folder per case: the mode and owner to give it, whether ensure_private_dir should
    // succeed below it, and the parent's mode expected afterwards.
    struct Case {
        const char* name;
        unsigned mode;
        bool foreign;
        bool ok;
        unsigned after;
    };
    // This user's open and group-writable parents lose their group and other write bits, so 0777
    // becomes 0755 and 0770 becomes 0750; sticky parents keep 01777; the foreign open parent is
    // refused and left as it was.
    const std::vector<Case> cases = {
        {"open", 0777, false, true, 0755},
        {"group", 0770, false, true, 0750},
        {"sticky", 01777, false, true, 01777},
        {"plain", 0755, false, true, 0755},
        {"foreign-open", 0777, true, false, 0777},
        {"foreign-sticky", 01777, true, true, 01777},
    };
    for (const auto& c : cases) {
        if (c.foreign && ::geteuid() != 0) continue;  // only the administrator can give a folder away
        const fs::path parent = t.path / c.name;
        fs::create_directory(parent);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        if (c.foreign) {
            // Giving the folder to an id other than this user's needs root, which the check above
            // ensured.
            ASSERT_EQ(::chown(parent.c_str(), 4242, 4242), 0);
        }
        const auto made = files::ensure_private_dir(parent / "zarvel");
        EXPECT_EQ(static_cast<bool>(made), c.ok) << c.name;
        // The parent's mode is read after the call to tell a repaired folder from one left alone.
        EXPECT_EQ(mode_of(parent), c.after) << c.name;
        if (!c.ok) {
            EXPECT_EQ(made.error(), "The folder " + parent.string() + " can be changed by other users.");
        }
    }
}

TEST(Files, BoundedReadsRefuseSpecialFilesWithoutBlocking) {
    TempDir t;
    std::ofstream(t.path / "big") << std::string(100, 'x');
    ASSERT_EQ(::mkfifo((t.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink(t.path / "big", t.path / "link");
    fs::create_symlink(t.path / "fifo", t.path / "fifolink");

    // With a limit of 100 the 100-byte file is read whole, and a limit of 99 gives too_large, so a
    // file exactly at the limit is accepted.
    EXPECT_EQ(files::read_regular_file(t.path / "big", 100)->size(), 100u);
    EXPECT_EQ(files::read_regular_file(t.path / "big", 99).error().kind, files::ReadError::too_large);
    EXPECT_EQ(files::read_regular_file(t.path / "missing", 10).error().kind, files::ReadError::missing);
    const auto start = std::chrono::steady_clock::now();
    // Opening a FIFO for reading waits for a writer; the elapsed-time bound below would catch a
    // read that waited for a writer that never comes.
    EXPECT_EQ(files::read_regular_file(t.path / "fifo", 10).error().kind, files::ReadError::not_regular);
    // With the third argument false the symlink is followed, yet the FIFO behind it is still
    // refused.
    EXPECT_EQ(files::read_regular_file(t.path / "fifolink", 10, false).error().kind, files::ReadError::not_regular);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // did not hang on the FIFO
    // By default a symlink is refused even when it points at a regular file; the next call reads
    // the same link once following is allowed.
    EXPECT_EQ(files::read_regular_file(t.path / "link", 100).error().kind, files::ReadError::not_regular);
    EXPECT_TRUE(files::read_regular_file(t.path / "link", 100, false));
}

TEST(KnownFolders, XdgValuesMustBeAbsolute) {
    TempDir t;
    ::setenv("HOME", t.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative XDG_DATA_HOME is ignored and the HOME fallback .local/share is used instead.
    EXPECT_EQ(*platform::data_home(), t.path / ".local" / "share");
    ::setenv("XDG_DATA_HOME", (t.path / "d").c_str(), 1);
    EXPECT_EQ(*platform::data_home(), t.path / "d");
    ::setenv("XDG_CONFIG_HOME", (t.path / "c").c_str(), 1);
    fs::create_directories(t.path / "c");
    // The file has a comment line to skip and a quoted value holding $HOME and a space;
    // desktop_dir has no entry here and falls back to HOME/Desktop.
    std::ofstream(t.path / "c" / "user-dirs.dirs") << "# x\nXDG_VIDEOS_DIR=\"$HOME/Clips here\"\n";
    EXPECT_EQ(*platform::videos_dir(), t.path / "Clips here");
    EXPECT_EQ(*platform::desktop_dir(), t.path / "Desktop");
}
