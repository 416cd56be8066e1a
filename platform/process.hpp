#pragma once
// Processes, anonymous pipes and jobs.
//
// A job is a process group: the first process started into it leads the group, every process that one
// starts stays in it, and the whole group is killed when the job is terminated or its last handle closes.
// Started processes get SIGKILL when this process ends (they are started from one long-lived thread, so
// the parent-death signal is tied to the process, not to the calling thread). A program can be started
// from an open descriptor, the very one it was checked through, so that no later change of the path
// decides what runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/result.hpp"

namespace zarvel::platform {

using Pid = int;

// An anonymous pipe; both ends are closed on exec (a child gets an end only as a standard stream).
struct Pipe {
    files::Fd read;
    files::Fd write;
};
Result<Pipe> make_pipe();

// The environment of this process, as (name, value) pairs in its own order.
std::vector<std::pair<std::string, std::string>> current_environment();

struct SpawnOptions {
    // The program: an open read-only descriptor (started as it is; the path is never looked at again),
    // or else a path (never searched in PATH).
    int program_fd = -1;
    std::filesystem::path program_path;
    // argv[0]; empty means the program path's file name (or "program" for a bare descriptor).
    std::string arg0;
    std::vector<std::string> args;
    // The child's whole environment as "NAME=value" entries; none means this process's environment.
    std::optional<std::vector<std::string>> environment;
    // Standard streams: a descriptor handed to the child, or -1 for the null device.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The child gets SIGKILL when this process ends.
    bool end_with_parent = true;
};

// A started process outside any job.
class Child {
public:
    Child() = default;
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that was never waited for is reaped in the background once it ends; it is not killed.
    ~Child();

    Pid pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }
    // The exit code (128 + signal number for a signal) once it has ended; none while it runs.
    std::optional<int> try_wait();
    // Waits for the end; the exit code as try_wait gives it.
    int wait();
    // SIGKILL, unless it has already been waited for.
    void kill();

private:
    friend Result<Child> spawn(const SpawnOptions&);
    explicit Child(Pid pid) : pid_(pid) {}
    void release();
    Pid pid_ = -1;
    std::optional<int> status_;
};

// Starts a program. Fails with the system's reason when it cannot be started (exec failures included).
Result<Child> spawn(const SpawnOptions& options);

// How a limited job holds its processes in.
enum class JobFence {
    automatic,  // a pids cgroup of our own where one can be made, else the user namespace's limit
    cgroup,     // only a pids cgroup (v2 where delegated to us, else v1)
    rlimit,     // only the process limit of the user namespace (not binding for root)
};

// A job: a shared handle to one process group. Copies made with duplicate() refer to the same job; the
// group is killed and its started processes reaped when the last handle is released (or close() runs).
//
// A job whose processes are limited (limit_processes) is sealed as well: its one started process is
// the first process of a PID namespace of its own (inside a new user namespace that maps only our own
// user and group), so nothing it starts can leave the job, setsid() or not, and everything in it ends
// when that process ends: when the job is terminated, and when this program ends. The count is held
// by a pids cgroup made for the job (`pids.max`; a v2 one where our cgroup is delegated to us), or,
// where none can be made, by RLIMIT_NPROC counted inside the user namespace. Linux counts tasks, so the
// threads of the job's processes count too.
class Job {
public:
    static Result<Job> create();
    Job() = default;
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();

    explicit operator bool() const { return state_ != nullptr; }
    // Another handle to the same job.
    Job duplicate() const;
    // At most `count` tasks live in the job from its first start on; a start beyond that fails inside
    // the job. Fails (and the job stays unlimited) when no way to hold that limit is available here.
    // Only before the first start; a limited job starts one process, which starts the others.
    Status limit_processes(std::size_t count, JobFence fence = JobFence::automatic);
    // Starts a process in the job. Fails once the job was terminated.
    Result<Pid> spawn(const SpawnOptions& options);
    // Whether a process started in this job has ended. It is not reaped before the job closes, so its
    // id keeps naming the group and can never be handed to an unrelated process meanwhile.
    bool has_exited(Pid pid) const;
    // Kills every process of the job (SIGKILL to the group). Later calls and spawns do nothing / fail.
    void terminate();
    // terminate(), then waits until every process the job started directly has ended and reaps it.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Writing to a pipe without SIGPIPE: a closed reader is a failure, never a signal. Writes everything
// (a short write continues with the rest); fails with the system's reason.
Status pipe_write_all(int fd, std::span<const std::uint8_t> bytes);

// A wake-up that a blocked pipe read watches: once raised, reads return `cancelled`.
class ReadCancel {
public:
    static Result<ReadCancel> create();
    ReadCancel() = default;
    void raise() const;
    int fd() const { return fd_.get(); }

private:
    explicit ReadCancel(files::Fd fd) : fd_(std::move(fd)) {}
    files::Fd fd_;
};

enum class ReadStatus { data, end, cancelled, error };
struct ReadResult {
    ReadStatus status;
    std::size_t bytes = 0;
};
// Reads up to buffer.size() bytes from a pipe (at least one, unless end of file, cancellation or error).
ReadResult pipe_read(int fd, std::span<std::uint8_t> buffer, const ReadCancel* cancel);
// Fills the whole buffer; `end` when the pipe ended first (some bytes may have been read).
ReadResult pipe_read_exact(int fd, std::span<std::uint8_t> buffer, const ReadCancel* cancel);

// This process's id.
Pid current_pid();

}  // namespace zarvel::platform
