// Folder rules, detection of an existing installation, command lines and the mode choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "installer/src/command_line.hpp"
#include "installer/src/folder_rules.hpp"
#include "installer/src/modes.hpp"
#include "installer/src/records.hpp"
#include "platform/registry.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::installer {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using test::PrivateHome;
using test::ScopedEnv;

// Both refusal texts are compared in full, so any change to their wording breaks these cases.
constexpr const char* kDriveRoot = "Choose a dedicated folder for Zarvel, not a drive root.";
constexpr const char* kSubfolder = "Choose a Zarvel subfolder inside this location.";

// A private home whose registry lives in its own folder.
struct Home {
    PrivateHome home;
    // These are declared after home, so the private home exists when they are built; for the
    // lifetime of the object, the registry and the temporary folder live inside it.
    ScopedEnv registry{"ZARVEL_REGISTRY_DIR", (home.home() / "registry").string()};
    ScopedEnv tmp{"TMPDIR", (home.home() / "tmp").string()};
    // Joins a relative path onto the private home.
    std::string path(const std::string& rel) const { return (home.home() / rel).string(); }
};

// Empty, root, relative and ..-bearing paths give the drive-root text. The private home, the data
// and config folders, /usr, /opt, /etc and the temporary folder give the subfolder text.
TEST(FolderRule, RefusesRootsRelativeTextsParentsAndKnownFolders) {
    Home h;
    const std::string home = h.home.home().string();
    struct Case {
        std::string folder;
        const char* error;  // nullptr: accepted
    };
    // A '.' segment passes while '..' is refused. The known-folder match compares whole texts with
    // ASCII case folded, so "/USR" is refused while the home with a trailing slash is accepted.
    const std::vector<Case> cases = {
        {"", kDriveRoot},
        {"/", kDriveRoot},
        {"//./", kDriveRoot},
        {"Zarvel", kDriveRoot},
        {"./Zarvel", kDriveRoot},
        {"/opt/Zarvel/../Games", kDriveRoot},
        {"/Zarvel", nullptr},
        {"/opt/./Zarvel", nullptr},
        {home, kSubfolder},
        {home + "/", nullptr},  // the comparison is of the whole text
        {home + "/Zarvel", nullptr},
        {h.home.data_home().string(), kSubfolder},
        {h.home.config_home().string(), kSubfolder},
        {"/usr", kSubfolder},
        {"/USR", kSubfolder},  // ASCII letters fold
        {"/opt", kSubfolder},
        {"/etc", kSubfolder},
        {h.path("tmp"), kSubfolder},
        {"/usr/local/Zarvel", nullptr},
    };
    // A case with an error must fail with exactly that text, and a nullptr case must pass; the
    // pass message prints the error it got.
    for (const auto& c : cases) {
        auto st = validate_install_folder(c.folder);
        if (c.error) {
            ASSERT_FALSE(st) << c.folder;
            EXPECT_EQ(st.error(), c.error) << c.folder;
        } else {
            EXPECT_TRUE(st) << c.folder << ": " << (st ? "" : st.error());
        }
    }
}

// Any run of NULs, spaces and double quotes is removed from both ends, including Unicode spaces
// such as the em space and the no-break space. A quote in the middle of the text stays.
TEST(FolderRule, TrimsNulsSpacesAndEveryQuoteAtTheEnds) {
    EXPECT_EQ(trim_folder_argument("  \"\"/opt/Zarvel\"\"  "), "/opt/Zarvel");
    // The explicit length of 9 keeps the embedded NULs, which a plain literal would end at.
    EXPECT_EQ(trim_folder_argument(std::string("\0\0 \"/x\" \0", 9)), "/x");
    EXPECT_EQ(trim_folder_argument("/a\"b/c"), "/a\"b/c");
    EXPECT_EQ(trim_folder_argument("\u2003/x\u00a0"), "/x");
}

// With neither file present, the result is dir/Zarvel.exe. If only zarvel-desktop.exe exists, it
// is chosen. Once Zarvel.exe exists it wins again, and a trailing slash on the folder is not
// doubled.
TEST(FolderRule, ChoosesTheProgramFileByName) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    EXPECT_EQ(find_app_executable(d), d + "/Zarvel.exe");
    test::write_file(dir.path() / "zarvel-desktop.exe", "x");
    EXPECT_EQ(find_app_executable(d), d + "/zarvel-desktop.exe");
    test::write_file(dir.path() / "Zarvel.exe", "x");
    EXPECT_EQ(find_app_executable(d), d + "/Zarvel.exe");
    EXPECT_EQ(find_app_executable(d + "/"), d + "/Zarvel.exe");
}

// The private home moves data_home(), so the default follows it.
TEST(FolderRule, DefaultFolderIsTheDataFolder) {
    Home h;
    EXPECT_EQ(default_install_dir(), (h.home.data_home() / "Zarvel").string());
}

TEST(Detection, IconCandidates) {
    struct Case {
        const char* icon;
        std::optional<std::string> folder;
    };
    // Worked cases: "/apps/Zarvel/,-2147483648" fits in 32 bits, so ",-2147483648" is cut, leaving
    // "/apps/Zarvel/", whose folder is "/apps". With "2147483648", the number doesn't fit, so the
    // whole text stays and its folder is "/apps/Zarvel". A comma that isn't followed by an index,
    // as in "Zar,vel", is kept.
    const std::vector<Case> cases = {
        {"\"/apps/Zarvel/Zarvel.exe\",0", "/apps/Zarvel"},
        {"\"/apps/Zarvel/Zarvel.exe", "/apps/Zarvel"},
        {"  /apps/Zarvel/Zarvel.exe,0  ", "/apps/Zarvel"},
        {"/apps/Zar,vel/Zarvel.exe", "/apps/Zar,vel"},
        // An index after a trailing separator is cut; a lone sign or a number past 32 bits is not.
        {"/apps/Zarvel/, -3 ", "/apps"},
        {"/apps/Zarvel/,+", "/apps/Zarvel"},
        {"/apps/Zarvel/,99999999999", "/apps/Zarvel"},
        {"/apps/Zarvel/,-2147483648", "/apps"},
        {"/apps/Zarvel/,2147483648", "/apps/Zarvel"},
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    // Empty text and a bare "/" give no folder at all.
    for (const auto& c : cases) EXPECT_EQ(icon_folder(c.icon), c.folder) << c.icon;
}

// Writes an uninstall record.
void record(reg::Hive hive, std::string_view base, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& values) {
    // Subkeys are joined with a backslash, as registry paths are. The key is created before its
    // values are set. A failing ASSERT here returns only from this helper, not from the calling
    // test.
    const std::string key = std::string(base) + "\\" + name;
    ASSERT_TRUE(reg::create_key(hive, key));
    for (const auto& [n, v] : values) ASSERT_TRUE(reg::set_string(hive, key, n, v));
}

// The steps build on one another. With nothing found, detect_existing gives an empty result, and
// to_json of it dumps as null. A program in the default folder alone is found and counted as ours,
// with an empty version and an empty uninstall command.
TEST(Detection, ReadsTheRecordsInOrderAndFallsBackToTheDefaultFolder) {
    Home h;
    EXPECT_FALSE(detect_existing());
    EXPECT_EQ(json::dump(to_json(detect_existing())), "null");

    // Only the default folder holds the program.
    const std::string def = default_install_dir();
    fs::create_directories(def);
    test::write_file(fs::path(def) / "Zarvel.exe", "x");
    auto found = detect_existing();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dir, def);
    EXPECT_TRUE(found->ours);
    EXPECT_EQ(found->version, "");
    EXPECT_EQ(found->uninstall, "");

    // A machine-wide record, then one of the user: the user's wins.
    const std::string apps = h.path("apps/Zarvel");
    fs::create_directories(apps);
    test::write_file(fs::path(apps) / "Zarvel.exe", "x");
    record(reg::Hive::local_machine, kUninstallKey, "Zarvel",
           {{"DisplayName", "Zarvel"}, {"InstallLocation", h.path("machine")}, {"DisplayVersion", "1.0.0"}});
    // A machine-wide record whose folder doesn't even exist is still preferred over the default
    // folder.
    EXPECT_EQ(detect_existing()->dir, h.path("machine"));
    // DisplayName must be exactly "Zarvel": "zarvel" and "Zarvel " don't match, so the machine
    // record stays the answer.
    record(reg::Hive::current_user, kUninstallKey, "lower", {{"DisplayName", "zarvel"}, {"InstallLocation", apps}});
    record(reg::Hive::current_user, kUninstallKey, "trailing", {{"DisplayName", "Zarvel "}, {"InstallLocation", apps}});
    EXPECT_EQ(detect_existing()->dir, h.path("machine"));
    // A drive-root location, but an icon in a folder that holds the program.
    const std::string cmd = "\"" + apps + "/uninstall.exe\" --uninstall \"" + apps + "\"";
    // InstallLocation "/" is refused, so the folder of the DisplayIcon, which holds Zarvel.exe, is
    // taken; the version and the uninstall command come from the same record.
    record(reg::Hive::current_user, kUninstallKey, "Zarvel",
           {{"DisplayName", "Zarvel"},
            {"InstallLocation", "/"},
            {"DisplayIcon", apps + "/Zarvel.exe,0"},
            {"UninstallString", cmd},
            {"DisplayVersion", "1.5.55"}});
    found = detect_existing();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dir, apps);
    EXPECT_EQ(found->version, "1.5.55");
    EXPECT_EQ(found->uninstall, cmd);
    EXPECT_TRUE(found->ours);
    // json::dump of a Json string produces the quoted, escaped form, so paths holding special
    // characters still compare exactly.
    const std::string expected = "{\"version\":\"1.5.55\",\"dir\":" + json::dump(json::Json(apps)) +
                                 ",\"uninstall\":" + json::dump(json::Json(cmd)) + ",\"ours\":true}";
    EXPECT_EQ(json::dump(to_json(*found)), expected);  // the keys in the record's order
}

// Record a's relative location is skipped. Record b's location exists but lacks the program, while
// its icon folder holds zarvel-desktop.exe, so full is chosen. With no uninstall command in the
// record, ours is false.
TEST(Detection, PrefersACandidateWithTheProgramAndSkipsRecordsWithoutAFolder) {
    Home h;
    const std::string empty = h.path("empty"), full = h.path("full");
    fs::create_directories(empty);
    fs::create_directories(full);
    test::write_file(fs::path(full) / "zarvel-desktop.exe", "x");
    record(reg::Hive::current_user, kUninstallKey, "a", {{"DisplayName", "Zarvel"}, {"InstallLocation", "relative"}});
    record(reg::Hive::current_user, kUninstallKey, "b",
           {{"DisplayName", "Zarvel"}, {"InstallLocation", empty}, {"DisplayIcon", "\"" + full + "/x.exe\",2"}});
    auto found = detect_existing();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dir, full);
    EXPECT_FALSE(found->ours);
}

// The switch must be exactly --uninstall, with case kept: /S, --Uninstall or an empty command
// aren't ours.
TEST(Detection, OursOnlyWithTheExactSwitch) {
    EXPECT_TRUE(is_our_uninstall_command("\"/a b/uninstall.exe\" --uninstall \"/a b\""));
    EXPECT_FALSE(is_our_uninstall_command("\"/a b/uninstall.exe\" /S"));
    EXPECT_FALSE(is_our_uninstall_command("\"/a b/uninstall.exe\" --Uninstall"));
    EXPECT_FALSE(is_our_uninstall_command(""));
}

// Backslashes are literal unless a quote follows them. For example, 2 backslashes and a quote give
// 1 backslash, and the quote toggles quoting. 3 backslashes and a quote give 1 backslash and a
// literal quote. Inside quotes, a doubled quote gives one quote. A quote can close in the middle
// of an item, so "/a"b/c is one item, /ab/c.
TEST(CommandLine, SplitsByTheRecordRules) {
    struct Case {
        std::string text;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"\"/a b/un.exe\" --uninstall \"/a b\"", {"/a b/un.exe", "--uninstall", "/a b"}},
        {"/x/un.exe   /S", {"/x/un.exe", "/S"}},
        {"\"/x y/un.exe\"", {"/x y/un.exe"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},
        {"p \"a \"\"q\"\" b\"", {"p", "a \"q\" b"}},
        {"p \"\"", {"p", ""}},
        {"\"/a\"b/c d", {"/ab/c", "d"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.items) << c.text;

    // Blank text is refused with this exact sentence, and text holding a NUL is refused as well.
    auto blank = parse_uninstall_command("   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "No valid uninstaller is registered.");
    EXPECT_FALSE(parse_uninstall_command(std::string("a\0b", 3)));
}

// join_command_line must quote so that splitting gives back each argument unchanged, including an
// empty one, tabs, inner quotes and trailing backslashes.
TEST(CommandLine, QuotingRoundTrips) {
    const std::vector<std::string> args = {"plain", "two words", "", "tab\there", "quote\"in", "slash\\",
                                           "slashes\\\\", "end\\\"quote", "\\\\\"", "/opt/Zarvel Apps/",
                                           "trailing space "};
    auto items = split_command_line(join_command_line("/opt/Zarvel Apps/uninstall.exe", args));
    ASSERT_EQ(items.size(), args.size() + 1);
    EXPECT_EQ(items[0], "/opt/Zarvel Apps/uninstall.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(items[i + 1], args[i]) << i;

    // The record's form: the folder is always quoted.
    EXPECT_EQ(uninstall_command("/opt/Zarvel"), "\"/opt/Zarvel/uninstall.exe\" --uninstall \"/opt/Zarvel\"");
    auto parsed = parse_uninstall_command(uninstall_command("/opt/Za rvel\\"));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[2], "/opt/Za rvel\\");
}

// The silent switches match whole words without regard to case, so "/updates", "update" and
// "-update" give the window. --uninstall keeps its case and wins wherever it appears; the single
// argument after it becomes the folder even when it is "/s", and later arguments are ignored. The
// last two cases show that the first item is matched too.
TEST(Modes, ChosenFromTheArguments) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::optional<std::string> folder;
    };
    const std::vector<Case> cases = {
        {{"setup"}, Mode::window, std::nullopt},
        {{"setup", "/UPDATE"}, Mode::silent_update, std::nullopt},
        {{"setup", "/UpDaTe"}, Mode::silent_update, std::nullopt},
        {{"setup", "/updates"}, Mode::window, std::nullopt},
        {{"setup", "update"}, Mode::window, std::nullopt},
        {{"setup", "-update"}, Mode::window, std::nullopt},
        {{"setup", "--QUIET"}, Mode::silent_update, std::nullopt},
        {{"setup", "/VerySilent"}, Mode::silent_update, std::nullopt},
        {{"setup", "-s"}, Mode::silent_update, std::nullopt},
        {{"setup", "/s", "--uninstall"}, Mode::uninstall, std::nullopt},
        {{"setup", "--uninstall", "/s"}, Mode::uninstall, "/s"},
        {{"setup", "--uninstall", "/opt/Zarvel", "more"}, Mode::uninstall, "/opt/Zarvel"},
        {{"setup", "--Uninstall"}, Mode::window, std::nullopt},
        {{"--uninstall"}, Mode::uninstall, std::nullopt},
        {{"/S"}, Mode::silent_update, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = select_mode(c.args);
        EXPECT_EQ(m.mode, c.mode) << c.args.back();
        EXPECT_EQ(m.folder, c.folder) << c.args.back();
    }
}

// Key paths and value names match without regard to case, while subkeys are listed sorted without
// regard to case and in their first stored spelling ("c", not "C"). get_text gives nothing for a
// dword and joins multi_sz strings with newlines. delete_tree removes the key and its children but
// keeps its parent, and returns false once the key is gone.
TEST(Registry, KeysFoldCaseValuesKeepOrderSubkeysAreStable) {
    Home h;
    const auto HKCU = reg::Hive::current_user;
    ASSERT_TRUE(reg::set_string(HKCU, "A\\B\\c", "x", "1"));
    ASSERT_TRUE(reg::set_dword(HKCU, "a\\b\\C", "y", 7));
    ASSERT_TRUE(reg::create_key(HKCU, "A\\b\\alpha"));
    ASSERT_TRUE(reg::create_key(HKCU, "A\\B\\Zed\\deeper"));
    EXPECT_EQ(reg::subkeys(HKCU, "a\\b"), (std::vector<std::string>{"alpha", "c", "Zed"}));
    EXPECT_EQ(reg::get_text(HKCU, "A\\B\\C", "X"), "1");
    EXPECT_EQ(reg::get_value(HKCU, "A\\B\\C", "y")->dword, 7u);
    EXPECT_FALSE(reg::get_text(HKCU, "A\\B\\C", "y"));  // not text
    reg::Value multi;
    multi.kind = reg::Kind::multi_sz;
    // The length of 9 keeps the NUL between the strings and the double NUL that ends the list.
    multi.text = std::string("one\0two\0\0", 9);
    ASSERT_TRUE(reg::set_value(HKCU, "A\\B\\C", "m", multi));
    EXPECT_EQ(reg::get_text(HKCU, "A\\B\\C", "m"), "one\ntwo");
    ASSERT_TRUE(reg::delete_tree(HKCU, "a\\B"));
    EXPECT_FALSE(reg::key_exists(HKCU, "A\\B\\C"));
    EXPECT_TRUE(reg::key_exists(HKCU, "A"));
    EXPECT_FALSE(reg::delete_tree(HKCU, "a\\B"));
    // A damaged hive is never overwritten.
    test::write_file(*reg::hive_file(HKCU), "{not json");
    EXPECT_FALSE(reg::set_string(HKCU, "A", "x", "1"));
    EXPECT_EQ(test::read_file(*reg::hive_file(HKCU)), "{not json");
}

}  // namespace
}  // namespace zarvel::installer
