/*
 * Checks how calendar text is written to a file in a private folder and handed to an opener. A
 * title becomes a file name, "zarvel-" plus its kept characters plus ".ics", and the file replaces
 * any earlier file or link of that name. The folder is under the runtime directory, or under the
 * data home when there is none. The Opener fake records each path it is given and returns a chosen
 * Status. That lets the tests check write failures and open failures separately.
 */
#include "desktop/src/oauth/calendar_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "common/files.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::oauth {
namespace {

TEST(CalendarFile, SafeNames) {
    // Only letters, digits, '-' and '_' are kept, so spaces, ':' and '/' vanish.
    EXPECT_EQ(ics_safe_name("Team Sync: 12/05"), "TeamSync1205");
    // Dots and slashes are dropped, so no path step can leave the folder.
    EXPECT_EQ(ics_safe_name("../../evil"), "evil");
    EXPECT_EQ(ics_safe_name("\xc3\xa9t\xc3\xa9"), "t");
    // When every character is dropped, the name falls back to "event".
    EXPECT_EQ(ics_safe_name("\xc3\xa9\xc3\xa9 .:/\\"), "event");
    EXPECT_EQ(ics_safe_name(""), "event");
    EXPECT_EQ(ics_safe_name("a-b_C"), "a-b_C");
    const std::string hundred(100, 'x');
    // The result is cut to 80 kept characters.
    EXPECT_EQ(ics_safe_name(hundred), std::string(80, 'x'));
    // Dropped characters do not count towards the 80.
    EXPECT_EQ(ics_safe_name(std::string(50, ' ') + hundred), std::string(80, 'x'));
}

// A default Status counts as success, because the first open_ics below succeeds without setting
// result.
struct Opener {
    std::vector<fs::path> opened;
    Status result;
    std::function<Status(const fs::path&)> fn() {
        // The lambda captures this, so the Opener must outlive every use of fn(); all calls share
        // one opened list.
        return [this](const fs::path& p) {
            opened.push_back(p);
            return result;
        };
    }
};

TEST(CalendarFile, WritesTheBytesPrivatelyAndOpensTheFile) {
    test::PrivateHome home;
    auto folder = calendar_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home.runtime_dir() / "zarvel-calendar");
    Opener opener;
    const std::string crlf = "BEGIN:VCALENDAR\r\nSUMMARY:\xc3\xa9t\xc3\xa9\r\nEND:VCALENDAR";
    ASSERT_TRUE(open_ics(crlf, "Team Sync: 12/05", *folder, opener.fn()));
    const fs::path file = *folder / "zarvel-TeamSync1205.ics";
    ASSERT_EQ(opener.opened, std::vector<fs::path>{file});
    EXPECT_EQ(test::read_file(file), crlf);
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The file carries no group or other permission bits.
    EXPECT_EQ(st.st_mode & 077, 0u);

    // The same name again: a shorter content replaces the first completely; bare LF stays bare.
    ASSERT_TRUE(open_ics("A\nB", "Team Sync: 12/05", *folder, opener.fn()));
    // The shorter second write leaves no tail of the first content.
    EXPECT_EQ(test::read_file(file), "A\nB");
    // An empty content still makes a file and opens it.
    ASSERT_TRUE(open_ics("", "", *folder, opener.fn()));
    EXPECT_EQ(fs::file_size(*folder / "zarvel-event.ics"), 0u);
    // Each of the three successful calls opened the file once.
    EXPECT_EQ(opener.opened.size(), 3u);
}

// A link already at the target path is replaced by a regular file, and the file it pointed to
// keeps its content.
TEST(CalendarFile, NeverWritesThroughALink) {
    test::PrivateHome home;
    const fs::path folder = *calendar_folder();
    ASSERT_TRUE(files::ensure_private_dir(folder));
    const fs::path outside = home.home() / "victim.txt";
    test::write_file(outside, "keep");
    fs::create_symlink(outside, folder / "zarvel-x.ics");
    Opener opener;
    ASSERT_TRUE(open_ics("new", "x", folder, opener.fn()));
    EXPECT_EQ(test::read_file(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(folder / "zarvel-x.ics"));
    EXPECT_EQ(test::read_file(folder / "zarvel-x.ics"), "new");
}

TEST(CalendarFile, ReportsWriteAndOpenFailures) {
    test::PrivateHome home;
    Opener opener;
    // A folder that is a link elsewhere (or otherwise not this user's private folder) is refused.
    const fs::path real = home.home() / "shared";
    fs::create_directories(real);
    fs::create_directory_symlink(real, home.home() / "link");
    // A folder path that is a directory link fails at the write step, before the opener is ever
    // called.
    auto w = open_ics("x", "a", home.home() / "link", opener.fn());
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("Could not write the calendar file: ")) << w.error();
    EXPECT_TRUE(opener.opened.empty());

    // The file is written before the opener runs, so it stays on disk when opening fails.
    opener.result = fail("no handler for text/calendar");
    auto o = open_ics("x", "a", *calendar_folder(), opener.fn());
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), "Could not open your calendar app: no handler for text/calendar");
    EXPECT_TRUE(fs::exists(*calendar_folder() / "zarvel-a.ics"));
}

TEST(CalendarFile, FallsBackToTheDataFolderWithoutARuntimeFolder) {
    test::PrivateHome home;
    test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    // With XDG_RUNTIME_DIR unset, the folder moves to a fixed path under the data home.
    EXPECT_EQ(*calendar_folder(), home.data_home() / "Tovik" / "Zarvel" / "calendar");
}

}  // namespace
}  // namespace zarvel::oauth
