/*
 * Exercises the Linux process layer. spawn starts one child from SpawnOptions, taking the program
 * either by descriptor or by path, with an exact environment and chosen standard streams. Job
 * groups the processes it starts, ends them together and holds their zombies until its last handle
 * closes; a job can also be limited to a process count before its single start. pipe_write_all and
 * pipe_read_exact move framed bytes, and ReadCancel interrupts a blocked read. Tests that kill a
 * process or change the user do so in a forked helper, which reports raw ints back over a pipe.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/json.hpp"

#include <gtest/gtest.h>

#include "tests/media_room_process/proc_util.hpp"

namespace zarvel::platform {
namespace {

// Loops until end of file or an error, retrying reads that a signal interrupted, and returns
// whatever arrived.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(Process, StartsFromADescriptorWithExactlyTheGivenEnvironmentAndStreams) {
    const auto run = [](const char* path, std::vector<std::string> args) {
        files::Fd program(::open(path, O_RDONLY | O_CLOEXEC));
        auto out = make_pipe();
        SpawnOptions o;
        o.program_fd = program.get();
        o.args = std::move(args);
        o.environment = std::vector<std::string>{"ONLY=one"};
        o.stdout_fd = out->write.get();
        auto child = spawn(o);
        EXPECT_TRUE(child) << child.error();
        out->write = files::Fd();
        std::string text = read_all(out->read.get());
        EXPECT_EQ(child->wait(), 0);
        return text;
    };
    // env with no arguments prints its environment. Seeing only the one given variable shows that
    // nothing was inherited from the test process.
    EXPECT_EQ(run("/usr/bin/env", {}), "ONLY=one\n");
    // Only the three streams cross (ls adds the descriptor of the folder it lists).
    EXPECT_EQ(run("/bin/ls", {"/proc/self/fd"}), "0\n1\n2\n3\n");
}

TEST(Process, ReportsAProgramThatCannotRun) {
    // /etc/hostname can be opened but is not a program, so spawn must report an error rather than
    // return a child. The path variant fails the same way for a file that does not exist.
    files::Fd not_program(::open("/etc/hostname", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(not_program);
    SpawnOptions o;
    o.program_fd = not_program.get();
    auto child = spawn(o);
    EXPECT_FALSE(child);
    SpawnOptions missing;
    missing.program_path = "/nonexistent/program";
    EXPECT_FALSE(spawn(missing));
}

TEST(Process, JobEndsTheWholeGroupAndNeverReapsBeforeItCloses) {
    auto job = Job::create();
    ASSERT_TRUE(job);
    SpawnOptions o;
    o.program_path = "/bin/sh";
    // The shell backgrounds two sleeps and then execs into a third. That makes three group
    // members, with the returned pid as the leader.
    o.args = {"-c", "sleep 600 & sleep 600 & exec sleep 600"};
    auto pid = job->spawn(o);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(test::wait_for([&] { return test::group_members(*pid).size() == 3; }));
    EXPECT_FALSE(job->has_exited(*pid));
    // duplicate gives a second handle to the same job. terminate through that handle ends the
    // whole group while the original handle stays open.
    Job watchdog = job->duplicate();
    watchdog.terminate();
    // The leader has ended but stays a zombie (unreaped) until the job closes.
    ASSERT_TRUE(test::wait_for([&] { return job->has_exited(*pid); }));
    EXPECT_TRUE(test::wait_for([&] { return test::group_members(*pid).empty(); }));
    EXPECT_EQ(test::process_state(*pid), 'Z');
    EXPECT_FALSE(job->spawn(o)) << "a terminated job starts nothing";
    *job = Job();
    EXPECT_TRUE(test::process_state(*pid) == 'Z') << "the duplicate still holds the job";
    // Only when this last handle closes is the zombie reaped. process_state then returns 0 because
    // no such process exists.
    watchdog = Job();
    EXPECT_EQ(test::process_state(*pid), 0) << "reaped once the last handle closed";
}

// One command to a test endpoint on its pipes; the reply's value, or null when none came.
json::Json ask(int to, int from, const json::Json& command) {
    // Each frame is a 4-byte big-endian length followed by the JSON text. For example, a 300-byte
    // text gives the head 00 00 01 2C.
    const std::string text = json::dump({{"command", command}, {"sequence", 0}});
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    const std::uint8_t head[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                  std::uint8_t(n)};
    if (!pipe_write_all(to, head) ||
        !pipe_write_all(to, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
        return nullptr;
    std::array<std::uint8_t, 4> len{};
    if (pipe_read_exact(from, len, nullptr).status != ReadStatus::data) return nullptr;
    // The reply's length is decoded the same big-endian way and sizes the buffer for the exact
    // read.
    std::string body((len[0] << 24) | (len[1] << 16) | (len[2] << 8) | len[3], '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
    if (pipe_read_exact(from, bytes, nullptr).status != ReadStatus::data) return nullptr;
    auto reply = json::parse_strict(body);
    // A failed write, a short read or unparsable JSON yields null. The callers check for that with
    // is_object.
    return reply ? (*reply)["value"] : json::Json(nullptr);
}

TEST(Process, ALimitedJobOfAnOrdinaryUserHoldsItsCountAndAllItStarted) {
    // The user namespace's process limit, as an ordinary user meets it (it does not bind root): in a
    // helper that runs as nobody, a test endpoint in such a job starts a grandchild that leaves its
    // session, then tries 20 starts; the helper reports what happened and then closes the job.
    auto report = make_pipe();
    ASSERT_TRUE(report);
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // The four slots hold the number started, the number refused, the grandchild's pid and
        // whether it was alive. A slot stays -1 when its step failed.
        int out[4] = {-1, -1, -1, -1};
        // When the helper runs as root, it drops its supplementary groups and becomes uid and gid
        // 65534 so the limit applies. If any step fails, the helper exits with 2.
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(2);
        // Changing the user made this process undumpable, which an ordinary start never is; its
        // children's namespace maps could not be written otherwise.
        ::prctl(PR_SET_DUMPABLE, 1);
        auto job = Job::create();
        auto limited = job->limit_processes(16, JobFence::rlimit);
        auto in = make_pipe(), from = make_pipe();
        if (limited && in && from) {
            SpawnOptions o;
            o.program_path = ZARVEL_TEST_ENDPOINT;
            o.stdin_fd = in->read.get();
            o.stdout_fd = from->write.get();
            auto pid = job->spawn(o);
            if (!pid) std::fprintf(stderr, "start as nobody: %s\n", pid.error().c_str());
            if (pid) {
                in->read = files::Fd();
                from->write = files::Fd();
                const json::Json gc =
                    ask(in->write.get(), from->read.get(), {{"op", "grandchild"}, {"escape", true}});
                // The limit is 16, and the endpoint and its escaped grandchild already count. So
                // of 20 tries, 14 start and 6 are refused, even though the grandchild left its
                // session.
                const json::Json tried = ask(in->write.get(), from->read.get(), {{"op", "spawn"}, {"count", 20}});
                out[0] = tried.is_object() ? tried["started"].get<int>() : -1;
                out[1] = tried.is_object() ? tried["refused"].get<int>() : -1;
                out[2] = gc.is_object() ? gc["pid"].get<int>() : -1;
                out[3] = test::alive(out[2]);
            }
        }
        (void)!::write(report->write.get(), out, sizeof out);
        // The four ints are written before the job closes, so the parent can read them and then
        // wait. Closing the job also ends the grandchild, which the parent checks at the end.
        job->close();
        ::_exit(limited ? 0 : 3);
    }
    report->write = files::Fd();
    int out[4] = {};
    ASSERT_EQ(::read(report->read.get(), out, sizeof out), static_cast<ssize_t>(sizeof out));
    int st = 0;
    ASSERT_EQ(::waitpid(helper, &st, 0), helper);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0) << "2: could not become nobody, 3: the limit could not be set";
    EXPECT_EQ(out[0], 14) << "the endpoint and its grandchild are two of the 16";
    EXPECT_EQ(out[1], 6);
    ASSERT_GT(out[2], 0);
    EXPECT_EQ(out[3], 1) << "the escaped grandchild ran";
    EXPECT_FALSE(test::alive(out[2])) << "and ended with the job";
}

TEST(Process, ALimitedJobIsSetBeforeItsOneStart) {
    SpawnOptions o;
    o.program_path = "/bin/sleep";
    o.args = {"600"};
    auto job = Job::create();
    // A limit must be set before the first start. After that the job accepts exactly one spawn,
    // and any further limit is refused. A job that started without a limit cannot be given one
    // afterwards.
    ASSERT_TRUE(job->limit_processes(16));
    auto pid = job->spawn(o);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_FALSE(job->spawn(o)) << "its one process starts the others";
    EXPECT_FALSE(job->limit_processes(8)) << "too late once it started";
    job->close();
    EXPECT_FALSE(test::alive(*pid));
    auto plain = Job::create();
    ASSERT_TRUE(plain->spawn(o));
    EXPECT_FALSE(plain->limit_processes(16));
}

TEST(Process, ChildrenEndWithTheProcessThatStartedThem) {
    // A helper process starts a long sleeper, reports its id and then is killed.
    auto out = make_pipe();
    ASSERT_TRUE(out);
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        SpawnOptions o;
        o.program_path = "/bin/sleep";
        o.args = {"600"};
        // The helper starts the sleeper and then waits in pause. SIGKILL cannot be caught, so the
        // sleeper's ending afterwards cannot depend on any code in the helper running.
        auto c = spawn(o);
        const int pid = c ? c->pid() : -1;
        ssize_t ignored = ::write(out->write.get(), &pid, sizeof pid);
        (void)ignored;
        ::pause();
        ::_exit(0);
    }
    out->write = files::Fd();
    int sleeper = -1;
    ASSERT_EQ(::read(out->read.get(), &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(test::alive(sleeper));
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    EXPECT_TRUE(test::wait_for([&] { return !test::alive(sleeper); }));
}

TEST(Process, PipeWritesFailInsteadOfRaisingSigpipe) {
    auto p = make_pipe();
    ASSERT_TRUE(p);
    // With the read end closed, a write would normally raise SIGPIPE. pipe_write_all must return a
    // failure instead, and no SIGPIPE may be left pending.
    p->read = files::Fd();
    const std::uint8_t byte = 1;
    auto r = pipe_write_all(p->write.get(), std::span(&byte, 1));
    EXPECT_FALSE(r);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, ACancelledReadReturnsEvenWhileTheWriterStaysOpen) {
    auto p = make_pipe();
    auto cancel = ReadCancel::create();
    ASSERT_TRUE(p && cancel);
    ReadStatus seen = ReadStatus::data;
    // No data is coming and the writer stays open, so the reader blocks until raise wakes it with
    // cancelled. Afterwards, once the writer closes, a read without a canceller reports end.
    std::thread reader([&] {
        std::array<std::uint8_t, 4> buf{};
        seen = pipe_read_exact(p->read.get(), buf, &*cancel).status;
    });
    cancel->raise();
    reader.join();
    EXPECT_EQ(seen, ReadStatus::cancelled);
    p->write = files::Fd();
    std::array<std::uint8_t, 4> buf{};
    EXPECT_EQ(pipe_read_exact(p->read.get(), buf, nullptr).status, ReadStatus::end);
}

}  // namespace
}  // namespace zarvel::platform
