#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/media_room_process/proc_util.hpp"

namespace zarvel::platform {
namespace {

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
    EXPECT_EQ(run("/usr/bin/env", {}), "ONLY=one\n");
    // Only the three streams cross (ls adds the descriptor of the folder it lists).
    EXPECT_EQ(run("/bin/ls", {"/proc/self/fd"}), "0\n1\n2\n3\n");
}

TEST(Process, ReportsAProgramThatCannotRun) {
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
    o.args = {"-c", "sleep 600 & sleep 600 & exec sleep 600"};
    auto pid = job->spawn(o);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(test::wait_for([&] { return test::group_members(*pid).size() == 3; }));
    EXPECT_FALSE(job->has_exited(*pid));
    Job watchdog = job->duplicate();
    watchdog.terminate();
    // The leader has ended but stays a zombie (unreaped) until the job closes.
    ASSERT_TRUE(test::wait_for([&] { return job->has_exited(*pid); }));
    EXPECT_TRUE(test::wait_for([&] { return test::group_members(*pid).empty(); }));
    EXPECT_EQ(test::process_state(*pid), 'Z');
    EXPECT_FALSE(job->spawn(o)) << "a terminated job starts nothing";
    *job = Job();
    EXPECT_TRUE(test::process_state(*pid) == 'Z') << "the duplicate still holds the job";
    watchdog = Job();
    EXPECT_EQ(test::process_state(*pid), 0) << "reaped once the last handle closed";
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
