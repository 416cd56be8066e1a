/*
 * Tests RuntimeStage, which writes the five program images of a Payload into a folder under the
 * local data folder and returns a RuntimeDir holding open handles to them. The folder is named
 * from the manifest. A stage's first ensure call writes or repairs the files. Later calls on the
 * same stage only verify and hand out fresh handles. The tests cover manifest checks, refusal of
 * links, repair that leaves intact files alone, retiring of other builds' folders, cleanup of
 * temporary files after a failure, and that a held handle runs the bytes that were verified.
 * RuntimeFixture gives each test a temporary data folder through a callback that counts how often
 * it is read.
 */
#include "desktop/src/media_runtime/media_runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "tests/media_runtime/test_payload.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::media_runtime {
namespace {

namespace fs = std::filesystem;
using test::TestPayload;

// Each program's content is derived from the tag, so different tags give different digests,
// different manifests and therefore different runtime folder names.
TestPayload sample(std::string tag = "a") {
    return TestPayload(
        {"endpoint-" + tag, "worker-" + tag, "preview-" + tag, "quality-" + tag, "audio-" + tag});
}

// base() hands ensure a callback instead of a path; every call bumps base_reads, which lets a test
// prove a stage asks for the data folder only once.
struct RuntimeFixture : ::testing::Test {
    test::TempDir local;
    fs::path root() const { return local.path() / "Zarvel" / "media-runtime"; }
    std::function<std::optional<fs::path>()> base() {
        return [this]() -> std::optional<fs::path> {
            ++base_reads;
            return local.path();
        };
    }
    int base_reads = 0;
};

// Uses lstat so a link is described as itself rather than its target; if the call fails, the
// zero-initialised stat is returned.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

// Reads with pread from an explicit offset starting at 0, so the whole file is read without moving
// the descriptor's shared offset, which the stage or a later reader may rely on.
std::string read_fd_all(int fd) {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return out;
}

TEST_F(RuntimeFixture, StagesOnceThenOnlyVerifiesWithFreshHandles) {
    auto p = sample();
    RuntimeStage stage;
    auto first = stage.ensure(p.payload, base());
    ASSERT_TRUE(first) << first.error();
    const fs::path folder = root() / runtime_folder_name(p.manifest);
    EXPECT_EQ(first->folder(), folder);
    // The folder name is expected to be exactly 16 characters for any manifest.
    EXPECT_EQ(runtime_folder_name(p.manifest).size(), 16u);
    for (std::size_t i = 0; i < kProgramCount; ++i) {
        EXPECT_EQ(test::read_file(folder / kProgramNames[i]), p.bytes[i]);
        // The held descriptor must yield the same bytes as the file read by its path.
        EXPECT_EQ(read_fd_all(first->program_fd(static_cast<Program>(i))), p.bytes[i]);
    }
    // The inode and modification time are captured so the second call can be shown not to rewrite
    // or replace the file.
    const auto before = stat_of(folder / kProgramNames[0]);

    auto second = stage.ensure(p.payload, base());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(base_reads, 1) << "a staged process never asks for the data folder again";
    EXPECT_EQ(second->folder(), folder);
    // Handles 0 to 6 must all be open and must differ from the first call's, so each ensure
    // returns newly opened descriptors.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_GE(second->handle(i), 0);
        EXPECT_NE(second->handle(i), first->handle(i));
    }
    const auto after = stat_of(folder / kProgramNames[0]);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(RuntimeFixture, NoLocalDataFolder) {
    auto p = sample();
    RuntimeStage stage;
    auto r = stage.ensure(p.payload, [] { return std::optional<fs::path>(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No local app data folder");
}

// Changed or missing files are rewritten by a stage's first call, while an untouched file keeps
// its inode and timestamps.
TEST_F(RuntimeFixture, RepairsChangedFilesAndLeavesIntactOnes) {
    auto p = sample();
    ASSERT_TRUE(RuntimeStage().ensure(p.payload, base()));
    const fs::path folder = root() / runtime_folder_name(p.manifest);
    const auto intact = stat_of(folder / kProgramNames[1]);
    {  // one byte changed in place, one file gone
        files::Fd fd(::open((folder / kProgramNames[0]).c_str(), O_WRONLY));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), "E", 1, 0), 1);
    }
    fs::remove(folder / kProgramNames[4]);
    // The same process only verifies...
    RuntimeStage stage;
    // This stage's first call repairs the damage made above; the change that follows comes after
    // staging, so this same stage can only report it as a hash mismatch.
    ASSERT_TRUE(stage.ensure(p.payload, base()));
    {
        files::Fd fd(::open((folder / kProgramNames[0]).c_str(), O_WRONLY));
        ASSERT_EQ(::pwrite(fd.get(), "X", 1, 0), 1);
    }
    auto r = stage.ensure(p.payload, base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Native runtime hash mismatch; rebuild the app and stage its matched images");
    // ...while the first staging of a new process repairs.
    auto repaired = RuntimeStage().ensure(p.payload, base());
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(test::read_file(folder / kProgramNames[0]), p.bytes[0]);
    EXPECT_EQ(test::read_file(folder / kProgramNames[4]), p.bytes[4]);
    const auto kept = stat_of(folder / kProgramNames[1]);
    // Program 1 was never damaged, so the same inode and exact mtime prove it was neither
    // rewritten nor renamed over.
    EXPECT_EQ(kept.st_ino, intact.st_ino);
    EXPECT_EQ(kept.st_mtim.tv_sec, intact.st_mtim.tv_sec);
    EXPECT_EQ(kept.st_mtim.tv_nsec, intact.st_mtim.tv_nsec);
    // No temporary file, such as one with a .partial extension, may remain after a successful
    // repair.
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().extension(), "") << "left behind: " << e.path();
}

// The writes flag records whether the Zarvel folder exists after the failure. Malformed manifests
// are expected to fail before anything is created, while a version, listing or digest mismatch
// fails after the folder is made.
TEST_F(RuntimeFixture, ManifestProblems) {
    auto p = sample();
    auto files = p.listed();
    // six adds an unknown sixth entry. missing drops the third program and adds an unknown name,
    // so it still has five entries. wrong replaces the fourth digest with 64 '0' characters that
    // cannot match.
    auto six = files;
    six.emplace_back("zarvel-extra", std::string(64, 'a'));
    auto missing = files;
    missing.erase(missing.begin() + 2);
    missing.emplace_back("zarvel-other", std::string(64, 'a'));
    auto wrong = files;
    wrong[3].second = std::string(64, '0');
    struct Case {
        std::string name, manifest, error;
        bool writes;
    } cases[] = {
        {"extra member", TestPayload::layout(3, files, "    \"more\":  1,\r\n"),
         "Invalid pinned native runtime", false},
        {"repeated member", TestPayload::layout(3, files, "    \"screen_protocol\":  3,\r\n"),
         "Invalid pinned native runtime", false},
        {"not json", "{", "Invalid pinned native runtime", false},
        {"negative protocol", TestPayload::layout(-3, files), "Invalid pinned native runtime", false},
        {"sixth file", TestPayload::layout(3, six), "Native media runtime version mismatch", true},
        {"protocol 4", TestPayload::layout(4, files), "Native media runtime version mismatch", true},
        {"program not listed", TestPayload::layout(3, missing), "Native runtime image is not in the manifest",
         true},
        {"digest differs", TestPayload::layout(3, wrong),
         "This build's native media runtime does not match its manifest", true},
    };
    // Each case gets its own TempDir, so the exists check sees only what this case's ensure
    // created.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir here;
        TestPayload t(p.bytes, c.manifest);
        RuntimeStage stage;
        auto r = stage.ensure(t.payload, [&] { return std::optional<fs::path>(here.path()); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(fs::exists(here.path() / "Zarvel"), c.writes);
        // Every later call fails the same way.
        auto again = stage.ensure(t.payload, [&] { return std::optional<fs::path>(here.path()); });
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), c.error);
    }
}

// Links are refused at the runtime folder and at its media-runtime parent, both before staging and
// after.
TEST_F(RuntimeFixture, LinkedFoldersAreRefused) {
    auto p = sample();
    const std::string name = runtime_folder_name(p.manifest);
    test::TempDir elsewhere;
    {  // the runtime folder is a link
        fs::create_directories(root());
        // The runtime folder name is made a link to an empty folder; the test then checks that
        // nothing was written through it.
        fs::create_directory_symlink(elsewhere.path(), root() / name);
        auto r = RuntimeStage().ensure(p.payload, base());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Linked native runtime directory rejected");
        EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is written through the link";
        fs::remove(root() / name);
    }
    {  // media-runtime is a link
        fs::remove_all(root());
        // Here the media-runtime parent itself is a link, which must be refused in the same way.
        fs::create_directory_symlink(elsewhere.path(), root());
        auto r = RuntimeStage().ensure(p.payload, base());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Linked native runtime directory rejected");
        fs::remove(root());
    }
    {  // a link swapped in after staging is refused by the verification
        RuntimeStage stage;
        ASSERT_TRUE(stage.ensure(p.payload, base()));
        // The real folder is moved out and linked back under its own name, so its contents are
        // unchanged. The already staged stage must still refuse it when verifying.
        fs::rename(root() / name, elsewhere.path() / name);
        fs::create_directory_symlink(elsewhere.path() / name, root() / name);
        auto r = stage.ensure(p.payload, base());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Linked native runtime directory rejected");
    }
}

TEST_F(RuntimeFixture, LinkedProgramsAreReplacedAtStagingAndRefusedAfter) {
    auto p = sample();
    const fs::path folder = root() / runtime_folder_name(p.manifest);
    test::TempDir elsewhere;
    const fs::path right = elsewhere.path() / "right", other = elsewhere.path() / "other";
    test::write_file(right, p.bytes[0]);
    test::write_file(other, "other bytes");
    fs::create_directories(folder);
    // Program 0 links to wrong bytes and program 1 links to correct bytes. Staging is expected to
    // replace both links with regular files, even the one whose target already matched.
    fs::create_symlink(other, folder / kProgramNames[0]);
    fs::create_symlink(right, folder / kProgramNames[1]);
    RuntimeStage stage;
    auto r = stage.ensure(p.payload, base());
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i : {0u, 1u}) {
        EXPECT_FALSE(fs::is_symlink(folder / kProgramNames[i]));
        EXPECT_EQ(test::read_file(folder / kProgramNames[i]), p.bytes[i]);
    }
    EXPECT_EQ(test::read_file(other), "other bytes") << "a link's target is never written";

    // After staging, a link to a file with the correct bytes is refused by verification rather
    // than replaced.
    fs::remove(folder / kProgramNames[2]);
    test::write_file(right, p.bytes[2]);
    fs::create_symlink(right, folder / kProgramNames[2]);
    auto linked = stage.ensure(p.payload, base());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Native runtime file rejected");
}

TEST_F(RuntimeFixture, VerificationFailures) {
    auto p = sample();
    const fs::path folder = root() / runtime_folder_name(p.manifest);
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string error;
    } cases[] = {
        {"missing", [&] { fs::remove(folder / kProgramNames[3]); },
         "Native runtime image is missing or being modified"},
        {"folder in place of a program",
         [&] {
             fs::remove(folder / kProgramNames[3]);
             fs::create_directory(folder / kProgramNames[3]);
         },
         "Native runtime file rejected"},
        {"other bytes", [&] { test::write_file(folder / kProgramNames[3], "changed"); },
         "Native runtime hash mismatch; rebuild the app and stage its matched images"},
        {"runtime folder gone", [&] { fs::remove_all(folder); },
         "Stage the matched native media development runtime first"},
        {"no parent", [] {}, "Native runtime directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no Zarvel folder, so every case's ensure is a fresh first staging
        // before the damage.
        fs::remove_all(local.path() / "Zarvel");
        RuntimeStage stage;
        ASSERT_TRUE(stage.ensure(p.payload, base()));
        c.damage();
        // The no-parent case skips the damage and verifies the root directory "/" directly,
        // expecting the bare error "Native runtime directory".
        auto r = c.name == "no parent" ? verify_runtime_dir(p.payload, "/") : stage.ensure(p.payload, base());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// A new build's first staging removes other builds' folders and .retired- entries. It keeps a
// folder that another RuntimeDir holds, plain files, links and a link's target, and leaves a stray
// file inside its own folder alone.
TEST_F(RuntimeFixture, RetiresOldFoldersButNotHeldOnesOrOtherEntries) {
    auto old_build = sample("old");
    auto held_build = sample("held");
    auto current = sample("new");
    ASSERT_TRUE(RuntimeStage().ensure(old_build.payload, base()));
    ASSERT_TRUE(RuntimeStage().ensure(held_build.payload, base()));
    // Another running build holds its folder (a shared lock of its own open folder).
    auto held = verify_runtime_dir(held_build.payload, root() / runtime_folder_name(held_build.manifest));
    ASSERT_TRUE(held) << held.error();
    // A nested .retired-leftover tree is expected to be removed entirely, even though it contains
    // a subfolder and a file.
    fs::create_directories(root() / ".retired-leftover" / "sub");
    test::write_file(root() / ".retired-leftover" / "sub" / "f", "x");
    test::write_file(root() / "plain-file", "x");
    test::TempDir outside;
    test::write_file(outside.path() / "keep", "x");
    fs::create_directory_symlink(outside.path(), root() / "linked");
    // The stray file has a partial-file style name with a number of its own inside the current
    // build's folder. Staging must neither remove it nor fail because of it.
    const fs::path stray =
        root() / runtime_folder_name(current.manifest) / "zarvel-screen-endpoint.1234.partial";
    test::write_file(stray, "stray");

    auto r = RuntimeStage().ensure(current.payload, base());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(root() / runtime_folder_name(old_build.manifest)));
    EXPECT_FALSE(fs::exists(root() / ".retired-leftover"));
    EXPECT_TRUE(fs::exists(root() / runtime_folder_name(held_build.manifest) / kProgramNames[0]));
    EXPECT_TRUE(fs::exists(root() / "plain-file"));
    EXPECT_TRUE(fs::is_symlink(root() / "linked"));
    EXPECT_TRUE(fs::exists(outside.path() / "keep"));
    EXPECT_EQ(test::read_file(stray), "stray") << "a stray partial file stays and does not disturb";
    // Counts entries whose name still starts with .retired-; none may remain after staging.
    std::size_t retired = 0;
    for (const auto& e : fs::directory_iterator(root()))
        retired += e.path().filename().string().starts_with(".retired-");
    EXPECT_EQ(retired, 0u);
}

TEST_F(RuntimeFixture, OwnTemporaryFilesNeverOutliveAFailure) {
    auto p = sample();
    const fs::path folder = root() / runtime_folder_name(p.manifest);
    const auto partials = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".partial";
        return n;
    };
    // The rename cannot replace a folder that holds something.
    fs::create_directories(folder / kProgramNames[2] / "inside");
    auto r = RuntimeStage().ensure(p.payload, base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Native runtime image is in use or locked");
    EXPECT_EQ(partials(), 0u);
    fs::remove_all(folder / kProgramNames[2]);

    // A write that fails part way (the file size limit).
    fs::remove_all(folder);
    // SIGXFSZ is ignored so that exceeding the 4-byte file size limit makes the write fail with an
    // error instead of killing the test process. The limit and the handler are restored before any
    // assertion, so a failing assert cannot leave them set.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto w = RuntimeStage().ensure(p.payload, base());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Native runtime write failed");
    EXPECT_EQ(partials(), 0u);
}

TEST_F(RuntimeFixture, HeldHandlesKeepTheVerifiedBytes) {
    // The verified program is what runs, even when the file's name is swapped between check and start.
    auto bytes_of = [](const char* path) { return test::read_file(path); };
    // Program 0 is a copy of /bin/true's bytes so that it can be run; the other four programs are
    // one-byte strings.
    TestPayload p({bytes_of("/bin/true"), "w", "p", "q", "a"});
    auto dir = RuntimeStage().ensure(p.payload, base());
    ASSERT_TRUE(dir) << dir.error();
    const fs::path program = dir->program_path(Program::screen_endpoint);
    const fs::path swap = dir->folder() / "swap";
    // The rename puts a new inode at the program's path. The held handle still refers to the
    // verified inode, so check_unchanged passes and spawning through program_fd runs true, which
    // exits with 0.
    fs::copy_file("/bin/false", swap);
    fs::rename(swap, program);
    EXPECT_TRUE(dir->check_unchanged(Program::screen_endpoint));
    platform::SpawnOptions o;
    o.program_fd = dir->program_fd(Program::screen_endpoint);
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), 0) << "the verified bytes (true) ran, not the swapped-in file (false)";

    // A change of the held file's content is noticed before a start.
    TestPayload q = sample("content");
    test::TempDir other;
    // A separate data folder forces a fresh write. The append below goes through the path into the
    // same inode the handle holds, so check_unchanged must report the change.
    auto held = RuntimeStage().ensure(q.payload, [&] { return std::optional<fs::path>(other.path()); });
    ASSERT_TRUE(held);
    {
        files::Fd fd(::open(held->program_path(Program::screen_endpoint).c_str(), O_WRONLY | O_APPEND));
        ASSERT_EQ(::write(fd.get(), "+", 1), 1);
    }
    EXPECT_FALSE(held->check_unchanged(Program::screen_endpoint));
}

TEST_F(RuntimeFixture, ConcurrentFirstCallsBothSucceed) {
    auto p = sample();
    RuntimeStage stage;
    // Both results start as failures, so a thread that never assigns its result shows up as "not
    // run".
    Result<RuntimeDir> a = fail("not run"), b = fail("not run");
    // Two threads call ensure on one shared stage at the same time; both must succeed and agree on
    // the folder.
    std::thread t1([&] { a = stage.ensure(p.payload, base()); });
    std::thread t2([&] { b = stage.ensure(p.payload, base()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->folder(), b->folder());
}

TEST(BuiltinPayload, CarriesFiveProgramsMatchingItsManifest) {
    const Payload& p = builtin_payload();
    auto m = json::parse_strict(p.manifest);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)["screen_protocol"], 3);
    ASSERT_EQ((*m)["files"].size(), kProgramCount);
    // The built-in manifest must use the exact CRLF and indented layout that TestPayload::layout
    // produces, with no trailing newline.
    EXPECT_NE(p.manifest.find("\r\n    \"files\":  {\r\n"), std::string_view::npos);
    EXPECT_FALSE(p.manifest.ends_with("\n"));
    for (std::size_t i = 0; i < kProgramCount; ++i) {
        EXPECT_EQ(p.programs[i].name, kProgramNames[i]);
        EXPECT_GT(p.programs[i].bytes.size(), 1000u);
        EXPECT_EQ((*m)["files"][std::string(kProgramNames[i])], hex_lower(sha256(p.programs[i].bytes)));
        // Bytes 1 to 3 of an ELF image spell "ELF", which follows its 0x7F first byte.
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p.programs[i].bytes.data()) + 1, 3), "ELF");
    }
    // PrivateHome redirects the data home, so ensure_native_runtime stages under home.data_home().
    test::PrivateHome home;
    auto dir = ensure_native_runtime();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->folder(), home.data_home() / "Zarvel" / "media-runtime" / runtime_folder_name(p.manifest));
    auto again = verify_native_runtime_dir(dir->folder());
    EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace zarvel::media_runtime
