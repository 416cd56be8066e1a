/*
 * Checks the clip library against a real folder: collect_clip_files for which files count as
 * clips, their order, the limit and their header values; delete_clip and reveal_clip for the names
 * they refuse; and reveal_clip and open_clips_folder for how they launch a viewer. ClipLibraryTest
 * fixes XDG_DATA_HOME before any test, so deletes land in a known trash. ClipLauncherTest puts a
 * recording xdg-open script first on PATH and points the session bus at a missing socket.
 * FakeFileManager runs a private dbus-daemon that owns the file manager name and records each call
 * it gets.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/src/clips/clip_file_writer.hpp"
#include "desktop/src/clips/clip_library.hpp"
#include "tests/clips/clip_fixture.hpp"
#include "tests/clips/media_fixture.hpp"

namespace zarvel::clips {
namespace {

using testing::ClipFolderTest;

// GIO reads the data folder (and so the trash) once per process: one private data folder for all
// tests of this program.
const fs::path& data_home() {
    // The lambda runs on the first call only, so every test shares this folder; it lies outside
    // each test's root_, so TearDown does not remove it.
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/zarvel-clips-data-XXXXXX";
        fs::path d = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", d.c_str(), 1);
        return d;
    }();
    return dir;
}

// Sets access and modification times alike. The listing reports modification time in milliseconds,
// so 1'700'000'300 s plus 250'000'000 ns reads back as 1'700'000'300'250. AT_SYMLINK_NOFOLLOW sets
// a link's own times rather than its target's.
void set_time(const fs::path& p, std::int64_t seconds, long nanos = 0) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A real clip: two seconds of 320 × 240 video written by the clip file writer.
void write_real_clip(const fs::path& path) {
    // The encoded samples are made once per process in a scratch folder that is removed right
    // away; only the samples kept in memory are reused.
    static const testing::H264Clip clip = [] {
        char tmpl[] = "/tmp/zarvel-h264-XXXXXX";
        const fs::path d = ::mkdtemp(tmpl);
        auto c = testing::make_h264(d, 320, 240, 2.0);
        fs::remove_all(d);
        return c;
    }();
    // Sample i is placed at i × 3000 with a duration of 3000, so the samples follow each other
    // without gaps. finish comes before commit, and any failed step ends the helper with a fatal
    // assertion.
    auto writer = ClipFileWriter::create(path, 320, 240, clip.sps, clip.pps, save_wording());
    ASSERT_TRUE(writer);
    for (std::size_t i = 0; i < clip.samples.size(); ++i)
        ASSERT_TRUE(writer->write_video_sample(i * 3000, 3000, clip.samples[i].keyframe, clip.samples[i].data));
    ASSERT_TRUE(writer->finish());
    ASSERT_TRUE(writer->commit());
}

class ClipLibraryTest : public ClipFolderTest {
protected:
    // data_home() runs first so that XDG_DATA_HOME is set before the base fixture or any GIO call
    // could read it.
    void SetUp() override {
        (void)data_home();
        ClipFolderTest::SetUp();
    }
};

TEST_F(ClipLibraryTest, ListsOnlyClipsNewestFirstWithTheirHeaders) {
    write_real_clip(folder_ / "a.MP4");
    set_time(folder_ / "a.MP4", 1'700'000'300, 250'000'000);
    // A name of 196 characters plus ".mp4" (200 in all) is expected in the list, one of 197 (201
    // in all) is not; the .part, text, hidden, directory, link and non-UTF-8 entries are left out
    // as well.
    const std::string long_ok(196, 'n'), long_bad(197, 'n');
    for (const auto& name : {std::string("b.mp4.part"), std::string("notes.txt"), std::string(".hidden.mp4"),
                             long_bad + ".mp4", long_ok + ".mp4", std::string("c.mp4"), std::string("e.mp4")})
        write_clip(name, name == "e.mp4" ? 0 : 1000);
    set_time(folder_ / (long_ok + ".mp4"), 1'700'000'100);
    set_time(folder_ / "c.mp4", 1'700'000'200);  // corrupt: listed without its header values
    set_time(folder_ / "e.mp4", 1'700'000'050);  // empty
    fs::create_directory(folder_ / "x.mp4");
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.5 -ac 2 -c:a aac '" +
                           (folder_ / "sound.mp4").string() + "'")
                              .c_str()),
              0);
    set_time(folder_ / "sound.mp4", 1'700'000'250);
    // A link to a file outside the folder is not a clip.
    write_clip("outside.mp4", 100, root_);
    fs::create_symlink(root_ / "outside.mp4", folder_ / "link.mp4");
    // A name that is not UTF-8.
    write_clip("bad\xff.mp4", 10);

    const auto list = collect_clip_files();
    std::vector<std::string> names;
    for (const auto& c : list) names.push_back(c.name);
    // The order follows the modification times set above: a.MP4 at …300.25 s, sound at …250, c at
    // …200, the long name at …100 and the empty e at …050. Entries left at the current time would
    // come first if they were listed.
    ASSERT_EQ(names, (std::vector<std::string>{"a.MP4", "sound.mp4", "c.mp4", long_ok + ".mp4", "e.mp4"}));
    EXPECT_EQ(list[0].bytes, fs::file_size(folder_ / "a.MP4"));
    EXPECT_EQ(list[0].modified_ms, 1'700'000'300'250u);
    EXPECT_EQ(list[0].duration_ms, 2000u);
    EXPECT_EQ(list[0].width, 320u);
    EXPECT_EQ(list[0].height, 240u);
    EXPECT_GE(list[1].duration_ms, 1500u);  // audio only: a duration, no size
    EXPECT_LE(list[1].duration_ms, 1600u);
    EXPECT_EQ(list[1].width, 0u);
    EXPECT_EQ(list[1].height, 0u);
    // The pattern-filled c and long-name files and the empty e are listed, but they have no
    // duration or size.
    for (std::size_t i : {2u, 3u, 4u}) {
        EXPECT_EQ(list[i].duration_ms, 0u);
        EXPECT_EQ(list[i].width, 0u);
    }
    EXPECT_EQ(list[2].bytes, 1000u);
    EXPECT_EQ(list[4].bytes, 0u);
    EXPECT_EQ(to_json(list[0]), json::Json::parse(R"({"name":"a.MP4","bytes":)" + std::to_string(list[0].bytes) +
                                                  R"(,"modifiedMs":1700000300250,"durationMs":2000,"width":320,"height":240})"));
}

TEST_F(ClipLibraryTest, KeepsTheNewest200AndTheListingOrderForEqualTimes) {
    for (int i = 0; i < 250; ++i) {
        const std::string name = "clip " + std::to_string(i) + ".mp4";
        write_clip(name, 10);
        // Clip i gets time base + i, so clip 249 would be the newest, but it ties with clip 248 at
        // base + 248.
        set_time(folder_ / name, 1'600'000'000 + (i == 249 ? 248 : i));  // 248 and 249 share a time
    }
    // The directory's own order for the two that share a time.
    std::vector<std::string> listing;
    // The tied pair is read in the directory's own order, which the listing is expected to keep
    // for equal times.
    for (const auto& e : fs::directory_iterator(folder_)) {
        const std::string n = e.path().filename().string();
        if (n == "clip 248.mp4" || n == "clip 249.mp4") listing.push_back(n);
    }
    const auto list = collect_clip_files();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list[0].name, listing[0]);
    EXPECT_EQ(list[1].name, listing[1]);
    // After the tied pair, index i holds clip 249 − i: index 2 is clip 247 and index 199 is clip
    // 50, so the oldest clips, 0 to 49, are dropped.
    for (std::size_t i = 2; i < list.size(); ++i) EXPECT_EQ(list[i].name, "clip " + std::to_string(249 - i) + ".mp4");
}

TEST_F(ClipLibraryTest, NoFolderYetGivesAnEmptyList) {
    fs::remove_all(folder_);
    EXPECT_TRUE(collect_clip_files().empty());
}

TEST_F(ClipLibraryTest, DeleteMovesTheClipToTheTrashAndRefusesNamesOutsideTheFolder) {
    write_clip("My Clip.mp4", 100);
    ASSERT_TRUE(delete_clip("My Clip.mp4"));
    EXPECT_FALSE(fs::exists(folder_ / "My Clip.mp4"));
    // The trash lives under the XDG_DATA_HOME that data_home() set, with the file in files/ and
    // its record in info/.
    EXPECT_EQ(fs::file_size(data_home() / "Trash" / "files" / "My Clip.mp4"), 100u);
    EXPECT_TRUE(fs::exists(data_home() / "Trash" / "info" / "My Clip.mp4.trashinfo"));
    // A second delete finds no file and fails with the same message the refused names get below.
    auto again = delete_clip("My Clip.mp4");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "That clip isn't there anymore");

    // Names that reach outside the folder, a subfolder, a link or a file being written touch nothing.
    fs::create_directories(folder_ / "sub");
    write_clip("x.mp4", 10, folder_ / "sub");
    write_clip("x.mp4", 10, folder_.parent_path());
    write_clip("outside.mp4", 10, root_);
    fs::create_symlink(root_ / "outside.mp4", folder_ / "link.mp4");
    write_clip("w.mp4.part", 10);
    write_clip(std::string(197, 'n') + ".mp4", 10);
    // Each name is tried with both delete_clip and reveal_clip, and every attempt fails with the
    // missing-clip message. The checks that follow confirm that the subfolder file, the file
    // beside the folder, the link's target and the link itself are left in place.
    const std::vector<std::string> refused_names = {"..\\x.mp4", "C:x.mp4", "sub/x.mp4", "../x.mp4", "link.mp4",
                                                    "w.mp4.part", std::string(197, 'n') + ".mp4", ""};
    for (const std::string& name : refused_names) {
        SCOPED_TRACE(name);
        for (auto* op : {&delete_clip, &reveal_clip}) {
            auto r = (*op)(name, desktop_clip_shell());
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "That clip isn't there anymore");
        }
    }
    EXPECT_TRUE(fs::exists(folder_ / "sub" / "x.mp4"));
    EXPECT_TRUE(fs::exists(folder_.parent_path() / "x.mp4"));
    EXPECT_TRUE(fs::exists(root_ / "outside.mp4"));
    EXPECT_TRUE(fs::is_symlink(folder_ / "link.mp4"));

    // A trash that refuses is reported; the clip stays.
    write_clip("kept.mp4", 10);
    // A ClipShell whose trash call fails while it keeps the desktop's show_item and show_folder.
    // The failure gives a message distinct from the missing-clip one, and the file remains.
    const ClipShell refusing{[](const fs::path&) -> Status { return fail("no trash"); },
                             desktop_clip_shell().show_item, desktop_clip_shell().show_folder};
    auto refused = delete_clip("kept.mp4", refusing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Couldn't delete the clip");
    EXPECT_TRUE(fs::exists(folder_ / "kept.mp4"));
}

// Without a file manager on the bus, reveal and open-folder hand the folder to the desktop's default
// handler as one argument: a recording stand-in for xdg-open shows what it was given.
class ClipLauncherTest : public ClipLibraryTest {
protected:
    void SetUp() override {
        ClipLibraryTest::SetUp();
        bin_ = root_ / "bin";
        fs::create_directories(bin_);
        record_ = root_ / "launched";
        // The script prints each argument as <arg> on its own line into a .tmp file and then
        // renames it to record_, so launched() does not see the record until it is complete.
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '"
                                         << record_.string() << ".tmp'\nmv '" << record_.string() << ".tmp' '"
                                         << record_.string() << "'\n";
        // owner_all includes execute permission, which a PATH lookup needs to run the script.
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
        // PATH is saved so that TearDown can restore it. The bus address names a socket that
        // nothing in this fixture creates, so no file manager can answer.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ClipLibraryTest::TearDown();
    }
    std::string launched() {
        // Polls up to 200 times at 25 ms, about 5 seconds, and gives an empty string if nothing
        // appears. The record is then removed so that the next call waits for a fresh launch.
        for (int i = 0; i < 200 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream in(record_);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        fs::remove(record_);
        return all;
    }
    fs::path bin_, record_;
    std::string saved_path_;
};

TEST_F(ClipLauncherTest, RevealAndOpenFolderHandOneArgument) {
    write_clip("a b.mp4", 10);
    ASSERT_TRUE(reveal_clip("a b.mp4"));
    // Even for a clip whose name contains a space, the script receives a single argument, and that
    // argument is the folder path.
    EXPECT_EQ(launched(), "<" + folder_.string() + ">\n");

    fs::remove_all(folder_);
    ASSERT_TRUE(open_clips_folder());
    EXPECT_TRUE(fs::is_directory(folder_));  // made when missing
    EXPECT_EQ(launched(), "<" + folder_.string() + ">\n");

    ::setenv("PATH", bin_.c_str(), 1);
    fs::remove(bin_ / "xdg-open");
    auto none = open_clips_folder();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Couldn't open the clips folder: No program to open folders is installed");
}


// With a file manager on the session bus, reveal and open-folder ask it and nothing else: a stand-in
// `org.freedesktop.FileManager1` on a bus daemon of the test's own records each call it gets.
class FakeFileManager {
public:
    // One recorded call: the method name, the URIs it was passed and its startup id string.
    struct Call {
        std::string method;
        std::vector<std::string> uris;
        std::string startup_id;
    };

    explicit FakeFileManager(const fs::path& folder) {
        // A session bus of our own: the daemon prints its address on a pipe and stays in front.
        int pipe_fds[2];
        // O_CLOEXEC keeps both pipe ends out of the exec'd daemon. The child's dup2 onto fd 3
        // makes a copy without that flag, so fd 3 alone survives exec, and --print-address=3
        // writes there.
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        // --nofork keeps the daemon as this child, so the destructor can signal and reap it by
        // daemon_; if exec fails, the child exits with 127.
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::dup2(pipe_fds[1], 3);
            const std::string listen = "--address=unix:dir=" + folder.string();
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", listen.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        // The parent has closed its write end, so the loop ends at EOF if the daemon never prints.
        // The address is read up to the first newline, and an empty one leaves ready_ false.
        std::string address;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(pipe_fds[0]);
        if (address.empty()) return;
        address_ = address;

        GError* error = nullptr;
        // MESSAGE_BUS_CONNECTION makes GDBus register with the daemon so that the connection can
        // call RequestName. On failure the error is cleared and ready_ stays false.
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            g_clear_error(&error);
            return;
        }
        // Both methods take an array of strings and a string, which matches the "(as&s)" that
        // on_call unpacks.
        static const char* kXml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        // Calls are dispatched in the context that was the thread's default at registration; a
        // thread of ours runs it.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        // The runner thread makes context_ its default while it spins the loop, so on_call runs
        // there rather than on the constructing thread.
        runner_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        // The object is registered and its loop is running before the name is claimed, so a call
        // that arrives as soon as the name is owned gets dispatched. The request is synchronous
        // with a 5000 ms timeout, and ready_ is set only when a reply comes back.
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (owned) {
            g_variant_unref(owned);
            ready_ = true;
        }
    }
    // The loop is stopped and its thread joined before the connection is closed and the node info,
    // loop and context are freed, so on_call cannot run against freed state. Each release is
    // guarded because the constructor may have returned early, and the daemon is signalled and
    // reaped last.
    ~FakeFileManager() {
        if (runner_.joinable()) {
            g_main_loop_quit(loop_);
            runner_.join();
        }
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        if (info_) g_dbus_node_info_unref(info_);
        if (loop_) g_main_loop_unref(loop_);
        if (context_) g_main_context_unref(context_);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // The calls answered so far (GDBus answers them on its worker thread).
    std::vector<Call> calls() {
        // on_call appends from the runner thread, so the list is copied under mutex_.
        std::lock_guard l(mutex_);
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        Call call{method, {}, {}};
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // "as" yields a GVariantIter that must be freed, while "&s" borrows strings from
        // parameters without copying them; each URI is copied into a std::string before the
        // iterator is freed.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
        g_variant_iter_free(uris);
        call.startup_id = startup;
        {
            auto* fm = static_cast<FakeFileManager*>(self);
            std::lock_guard l(fm->mutex_);
            fm->calls_.push_back(std::move(call));
        }
        // A null value sends an empty reply, matching methods that declare no out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // -1 means no daemon was started, and the destructor signals only a positive pid.
    pid_t daemon_ = -1;
    std::string address_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread runner_;
    bool ready_ = false;
    std::mutex mutex_;
    std::vector<Call> calls_;
};

TEST_F(ClipLauncherTest, RevealAndOpenFolderAskTheFileManagerOnTheBus) {
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs dbus-daemon";
    // The private bus listens in root_ and stands in for the session bus for the rest of the test.
    FakeFileManager fm(root_);
    ASSERT_TRUE(fm.ready());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", fm.address().c_str(), 1);

    write_clip("a b#1.mp4", 10);
    ASSERT_TRUE(reveal_clip("a b#1.mp4"));
    fs::create_directories(folder_);
    ASSERT_TRUE(open_clips_folder());

    // g_filename_to_uri escapes the space and the '#', so the expected item URI matches only if
    // reveal_clip encodes the name the same way; both strings are released with g_free.
    gchar* item = g_filename_to_uri((folder_ / "a b#1.mp4").c_str(), nullptr, nullptr);
    gchar* folder = g_filename_to_uri(folder_.c_str(), nullptr, nullptr);
    const auto calls = fm.calls();
    // Exactly two calls arrive: one for each action, and none is repeated.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "ShowItems");
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{item});
    EXPECT_EQ(calls[0].startup_id, "");
    EXPECT_EQ(calls[1].method, "ShowFolders");
    EXPECT_EQ(calls[1].uris, std::vector<std::string>{folder});
    g_free(item);
    g_free(folder);
    // The default handler was not started besides.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace zarvel::clips
