// Single instance: the first start holds the lock and answers later starts over its socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

#include "shell/single_instance.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::shell::single_instance {
namespace {

// Collects the hand-overs a primary receives.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Handover> got;

    Callback callback() {
        return [this](Handover h) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(h));
            cv.notify_all();
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

bool is_primary(const Result<std::variant<std::unique_ptr<Guard>, HandedOver>>& r) {
    return r && std::holds_alternative<std::unique_ptr<Guard>>(*r);
}

TEST(SingleInstance, RuntimeFolderIsPrivateAndKeyedByTheIdentifier) {
    test::PrivateHome home;
    auto folder = runtime_folder("com.tovik.zarvel");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, home.runtime_dir() / "com.tovik.zarvel");
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(runtime_folder("a/../b")->filename(), "a_.._b");
    EXPECT_FALSE(runtime_folder(""));
}

TEST(SingleInstance, SecondStartHandsOverArgumentsAndWorkingFolder) {
    test::TempDir dir;
    Inbox inbox;
    auto first = acquire(dir.path(), Handover{{"zarvel-desktop"}, "/"}, inbox.callback());
    ASSERT_TRUE(is_primary(first)) << (first ? "" : first.error());

    Handover mine{{"zarvel-desktop", "--flag", "zarvel://x y", "\xff"}, "/tmp/some folder"};
    auto second =
        acquire(dir.path(), mine, [](Handover) { ADD_FAILURE() << "the second start is not primary"; });
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<HandedOver>(*second));
    // The callback has run before the second start was told to end.
    ASSERT_EQ(inbox.count(), 1u);
    EXPECT_EQ(inbox.got[0].args.size(), 4u);
    EXPECT_EQ(inbox.got[0].args[2], "zarvel://x y");
    EXPECT_EQ(inbox.got[0].args[3], "\xEF\xBF\xBD");  // not UTF-8: replaced, not refused
    EXPECT_EQ(inbox.got[0].cwd, "/tmp/some folder");

    // Once the primary ends, the next start becomes the primary, over the old socket's name.
    std::get<std::unique_ptr<Guard>>(*first).reset();
    Inbox inbox2;
    auto third = acquire(dir.path(), Handover{}, inbox2.callback());
    EXPECT_TRUE(is_primary(third));
}

// Connects to the primary's socket and sends raw bytes; answers whether the primary acknowledged.
bool send_raw(const std::filesystem::path& sock, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    bool acked = ::read(fd, &ack, 1) == 1 && ack == 'k';
    ::close(fd);
    return acked;
}

std::string frame(const std::string& json) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(json.size() >> 24);
    out[1] = static_cast<char>(json.size() >> 16);
    out[2] = static_cast<char>(json.size() >> 8);
    out[3] = static_cast<char>(json.size());
    return out + json;
}

TEST(SingleInstance, MalformedHandOversAreRefusedAndThePrimaryKeepsServing) {
    test::TempDir dir;
    Inbox inbox;
    auto first = acquire(dir.path(), Handover{}, inbox.callback());
    ASSERT_TRUE(is_primary(first));
    const auto sock = dir.path() / "instance.sock";
    EXPECT_FALSE(send_raw(sock, "\x7f\xff\xff\xff"));                           // oversized length
    EXPECT_FALSE(send_raw(sock, frame(R"({"args":"x","cwd":"/"})")));           // wrong shape
    EXPECT_FALSE(send_raw(sock, frame(R"({"args":[],"cwd":"/","cwd":"/"})")));  // duplicate key
    EXPECT_FALSE(send_raw(sock, frame("{").substr(0, 3)));                      // cut short
    EXPECT_EQ(inbox.count(), 0u);
    EXPECT_TRUE(send_raw(sock, frame(R"({"args":["a"],"cwd":"/"})")));
    EXPECT_EQ(inbox.count(), 1u);
}

TEST(SingleInstance, HandOverFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    Inbox inbox;
    auto first = acquire(dir.path(), Handover{}, inbox.callback());
    ASSERT_TRUE(is_primary(first));
    const auto sock = dir.path() / "instance.sock";
    // Open the socket to everyone, so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);

    const std::string intruder = frame(R"({"args":["intruder"],"cwd":"/"})");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(send_raw(sock, intruder) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's hand-over was acknowledged";
    EXPECT_EQ(inbox.count(), 0u);
    // The same user still gets through.
    EXPECT_TRUE(send_raw(sock, frame(R"({"args":[],"cwd":"/"})")));
}

// A first instance in a child process of its own: it becomes the primary, says so on a pipe, then
// waits to be stopped or killed.
pid_t start_primary_child(const std::filesystem::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto outcome = acquire(folder, Handover{}, [](Handover) {});
        const char ok = is_primary(outcome) ? 'p' : 'x';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool primary = ::read(ready[0], &got, 1) == 1 && got == 'p';
    ::close(ready[0]);
    if (!primary && child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Connects without waiting, to fill the primary's queue of waiting starts; the sockets stay open.
std::vector<int> fill_queue(const std::filesystem::path& sock) {
    std::vector<int> held;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }
    return held;
}

// A first instance that is stopped (SIGSTOP) or hangs never answers: the later start gives up within
// a few seconds with an error (the program ends as a failed start), whether the queue of waiting
// starts still has room or is already full.
TEST(SingleInstance, AStoppedFirstInstanceIsGivenUpOnWithinSeconds) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "queue full" : "queue with room");
        test::TempDir dir;
        pid_t first = start_primary_child(dir.path());
        ASSERT_GT(first, 0);
        ASSERT_EQ(::kill(first, SIGSTOP), 0);
        std::vector<int> held;
        if (full) {
            held = fill_queue(dir.path() / "instance.sock");
            ASSERT_FALSE(held.empty());
        }
        const auto began = std::chrono::steady_clock::now();
        auto second = acquire(dir.path(), Handover{{"zarvel-desktop"}, "/"}, [](Handover) {});
        const auto took = std::chrono::steady_clock::now() - began;
        for (int fd : held) ::close(fd);
        ::kill(first, SIGKILL);
        ::waitpid(first, nullptr, 0);
        ASSERT_FALSE(second) << "a stopped instance cannot take a hand-over";
        EXPECT_NE(second.error().find("The running instance did not answer"), std::string::npos) << second.error();
        // The bound is a few seconds; the ceiling here leaves room for a busy machine.
        EXPECT_LT(took, std::chrono::seconds(30));
    }
}

// A first instance killed outright leaves its lock file and socket behind: the next start takes both
// over and becomes the primary, and a start after that hands over to it.
TEST(SingleInstance, AKilledFirstInstancesLockAndSocketAreTakenOver) {
    test::TempDir dir;
    pid_t first = start_primary_child(dir.path());
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_EQ(::waitpid(first, nullptr, 0), first);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "instance.sock"));
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "instance.lock"));

    Inbox inbox;
    auto next = acquire(dir.path(), Handover{}, inbox.callback());
    ASSERT_TRUE(is_primary(next)) << (next ? "handed over to a dead instance" : next.error());
    auto later = acquire(dir.path(), Handover{{"later"}, "/"}, [](Handover) {});
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
    EXPECT_EQ(inbox.count(), 1u);
}

TEST(SingleInstance, CurrentProcessHasItsArgumentsAndFolder) {
    auto me = current_process();
    ASSERT_FALSE(me.args.empty());
    EXPECT_NE(me.args[0].find("test_shell"), std::string::npos);
    EXPECT_EQ(me.cwd, std::filesystem::current_path().string());
}

}  // namespace
}  // namespace zarvel::shell::single_instance
