/*
 * Checks the bounded text reader and the budgeted folder walk against real files in a temporary
 * tree. The reader's size limit is inclusive. Folders, missing paths and special files are
 * refused, and invalid UTF-8 comes back with replacement characters. The walk spends one unit of
 * budget per entry and reports whether the folder could be opened.
 */
#include "desktop/src/game_detection/launcher_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/game_detection/temp_tree.hpp"

namespace zarvel::game_detection {
namespace {

using testing::TempTree;

TEST(ReadTextFileLimited, SizeBoundsAndKinds) {
    TempTree t;
    const auto dir = t.root() / "lf";
    // Exactly at the limit is accepted, and one byte over is refused.
    TempTree::write_size(dir / "exact", 262'144);
    TempTree::write_size(dir / "over", 262'145);
    // The literal is split so that the hex escape stops at \xff instead of swallowing the
    // following "b".
    TempTree::write(dir / "bad",
                    "a\xff"
                    "b");
    fs::create_directories(dir / "folder");

    EXPECT_EQ(read_text_file_limited(dir / "exact", 262'144)->size(), 262'144u);
    EXPECT_FALSE(read_text_file_limited(dir / "over", 262'144));
    EXPECT_FALSE(read_text_file_limited(dir / "folder", 262'144));
    EXPECT_FALSE(read_text_file_limited(dir / "missing", 262'144));
    // The 0xFF byte becomes EF BF BD, the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(read_text_file_limited(dir / "bad", 100),
              "a\xEF\xBF\xBD"
              "b");
}

// A FIFO (or a link to one) must be refused without opening it for a blocking read; were it opened
// plainly, this test would hang.
TEST(ReadTextFileLimited, FifoAndLinksToSpecialFilesAreSkipped) {
    TempTree t;
    const auto dir = t.root() / "lf";
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
    // A link to a character device that would supply bytes endlessly; it must be refused like the
    // FIFO.
    fs::create_symlink("/dev/zero", dir / "link-to-zero");
    TempTree::write(dir / "real", "text");
    fs::create_symlink(dir / "real", dir / "link-to-real");

    EXPECT_FALSE(read_text_file_limited(dir / "pipe", 1024));
    EXPECT_FALSE(read_text_file_limited(dir / "link-to-pipe", 1024));
    EXPECT_FALSE(read_text_file_limited(dir / "link-to-zero", 1024));
    // A link to a regular file is followed and read normally.
    EXPECT_EQ(read_text_file_limited(dir / "link-to-real", 1024), "text");
}

TEST(WalkFolder, BudgetCountsEveryEntry) {
    TempTree t;
    const auto dir = t.root() / "walk";
    for (int i = 0; i < 10; ++i) TempTree::write(dir / ("f" + std::to_string(i)), "");
    std::size_t budget = 4;
    int visited = 0;
    // Ten files with a budget of 4: exactly four callbacks run, the budget ends at 0, and the walk
    // still returns true.
    EXPECT_TRUE(walk_folder(dir, budget, [&](const fs::path&, std::string_view) { return ++visited, true; }));
    EXPECT_EQ(visited, 4);
    EXPECT_EQ(budget, 0u);
    std::size_t more = 100;
    // A missing folder returns false.
    EXPECT_FALSE(walk_folder(dir / "none", more, [](const fs::path&, std::string_view) { return true; }));
}

}  // namespace
}  // namespace zarvel::game_detection
