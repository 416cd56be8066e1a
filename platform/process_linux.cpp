#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/thread.hpp"

extern char** environ;

namespace zarvel::platform {

namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

// ---- the spawner thread ---------------------------------------------------------------------------
// The parent-death signal fires when the thread that forked the child ends, so every fork happens on
// one thread that lives until the process ends. Its queue is never destroyed (it must outlive static
// destruction while the thread still waits on it).
struct Spawner {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
};

// A process made by fork() without exec has no spawner thread: the child handler drops the inherited
// one (and its lock, which another thread may have held at the fork), so the next start makes a new one.
std::atomic<Spawner*> g_spawner{nullptr};
std::atomic<std::mutex*> g_spawner_create{new std::mutex};
std::once_flag g_atfork_once;

Spawner& spawner() {
    std::call_once(g_atfork_once, [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            g_spawner.store(nullptr);
            g_spawner_create.store(new std::mutex);
        });
    });
    if (Spawner* s = g_spawner.load()) return *s;
    std::lock_guard create(*g_spawner_create.load());
    if (Spawner* s = g_spawner.load()) return *s;
    auto* sp = new Spawner;
    std::thread([sp] {
        set_current_thread_name("zarvel-spawner");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock l(sp->mutex);
                sp->wake.wait(l, [&] { return !sp->jobs.empty(); });
                job = std::move(sp->jobs.front());
                sp->jobs.pop_front();
            }
            job();
        }
    }).detach();
    g_spawner.store(sp);
    return *sp;
}

template <class F>
auto on_spawner(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto fut = task.get_future();
    auto& s = spawner();
    {
        std::lock_guard l(s.mutex);
        s.jobs.emplace_back([t = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*t)(); });
    }
    s.wake.notify_one();
    return fut.get();
}

// Everything the child needs, prepared before the fork: after it, the child calls only async-signal-safe
// functions.
struct Prepared {
    std::vector<std::string> argv_store;
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string path;
};

Prepared prepare(const SpawnOptions& o) {
    Prepared p;
    std::string arg0 = o.arg0;
    if (arg0.empty()) arg0 = o.program_path.empty() ? "program" : o.program_path.filename().string();
    p.argv_store.push_back(std::move(arg0));
    for (const auto& a : o.args) p.argv_store.push_back(a);
    if (o.environment) {
        p.env_store = *o.environment;
    } else {
        for (char** e = environ; e && *e; ++e) p.env_store.emplace_back(*e);
    }
    for (auto& s : p.argv_store) p.argv.push_back(s.data());
    p.argv.push_back(nullptr);
    for (auto& s : p.env_store) p.envp.push_back(s.data());
    p.envp.push_back(nullptr);
    p.path = o.program_path.string();
    return p;
}

[[noreturn]] void child_fail(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// What seals a limited job's one process in: its process limit, and the job's own pids cgroup (empty:
// the limit is RLIMIT_NPROC inside the new user namespace).
struct Seal {
    std::size_t count = 0;
    std::filesystem::path cgroup;
};

Status write_text(const std::filesystem::path& path, std::string_view text) {
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return fail(path.string() + ": " + errno_text(errno));
    ssize_t n;
    do {
        n = ::write(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size())) return fail(path.string() + ": " + errno_text(errno));
    return {};
}

// A fork that puts the child into a new user and PID namespace (it is that namespace's first process).
// Like fork() otherwise; the child may only call async-signal-safe functions.
Pid clone_sealed() {
    return static_cast<Pid>(
        ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Forks and execs; `pgid` < 0: stay in our group; 0: lead a new group; > 0: join that group. With a
// seal the child leads a new group as the first process of namespaces of its own.
Result<Pid> fork_exec(const SpawnOptions& o, Pid pgid, const Seal* seal = nullptr) {
    if (o.program_fd < 0 && o.program_path.empty()) return fail("No program to start");
    Prepared p = prepare(o);
    files::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return fail(errno_text(errno));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno_text(errno));
    files::Fd report_read(report[0]), report_write(report[1]);
    const int in = o.stdin_fd >= 0 ? o.stdin_fd : null_fd.get();
    const int out = o.stdout_fd >= 0 ? o.stdout_fd : null_fd.get();
    const int err = o.stderr_fd >= 0 ? o.stderr_fd : null_fd.get();
    const Pid parent = ::getpid();
    const bool pdeath = o.end_with_parent;
    const int prog_fd = o.program_fd;

    // A sealed child waits until its namespace's user map is written (and it is in the job's cgroup):
    // it reads one byte, or end of file when we fail or end first.
    files::Fd go_read, go_write;
    if (seal) {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return fail(errno_text(errno));
        go_read = files::Fd(go[0]);
        go_write = files::Fd(go[1]);
    }
    const bool use_rlimit = seal && seal->cgroup.empty();
    const rlim_t nproc = seal ? static_cast<rlim_t>(seal->count) : 0;

    const Pid pid = seal ? clone_sealed() : ::fork();
    if (pid < 0) return fail(errno_text(errno));
    if (pid == 0) {
        const int rw = report_write.get();
        if (seal) {
            ::close(go_write.get());
            if (pdeath && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rw, errno);
            char byte;
            ssize_t n;
            do {
                n = ::read(go_read.get(), &byte, 1);
            } while (n < 0 && errno == EINTR);
            if (n != 1) ::_exit(127);
            if (use_rlimit) {
                const struct rlimit lim = {nproc, nproc};
                if (::setrlimit(RLIMIT_NPROC, &lim) != 0) child_fail(rw, errno);
            }
            if (::setpgid(0, 0) != 0) child_fail(rw, errno);
        } else {
            if (pgid >= 0 && ::setpgid(0, pgid) != 0) child_fail(rw, errno);
            if (pdeath) {
                if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rw, errno);
                if (::getppid() != parent) ::_exit(127);
            }
        }
        // Default signal handling and an empty mask, whatever this process had.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
        // Move the three streams above 2 first, so that dup2 into 0..2 never clobbers a source.
        const int s_in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
        const int s_out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
        const int s_err = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
        if (s_in < 0 || s_out < 0 || s_err < 0) child_fail(rw, errno);
        if (::dup2(s_in, 0) < 0 || ::dup2(s_out, 1) < 0 || ::dup2(s_err, 2) < 0) child_fail(rw, errno);
        // Nothing else crosses the exec (the program descriptor is read by the kernel before it closes).
        if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
            for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        if (prog_fd >= 0) {
            ::syscall(SYS_execveat, prog_fd, "", p.argv.data(), p.envp.data(), AT_EMPTY_PATH);
        } else {
            ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
        }
        child_fail(rw, errno);
    }
    report_write = files::Fd();
    if (seal) {
        go_read = files::Fd();
        const std::string proc = "/proc/" + std::to_string(pid) + "/";
        const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        Status set = write_text(proc + "uid_map", uid + " " + uid + " 1\n");
        if (set) set = write_text(proc + "setgroups", "deny");
        if (set) set = write_text(proc + "gid_map", gid + " " + gid + " 1\n");
        if (set && !seal->cgroup.empty()) set = write_text(seal->cgroup / "cgroup.procs", std::to_string(pid));
        if (!set) {
            ::kill(pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return fail(set.error());
        }
        const char go = 1;
        if (::write(go_write.get(), &go, 1) != 1) {
            ::kill(pid, SIGKILL);
        }
        go_write = files::Fd();
    }
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return fail(errno_text(child_errno));
    }
    return pid;
}

int exit_code_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

int reap(Pid pid) {
    int st = 0;
    for (;;) {
        if (::waitpid(pid, &st, 0) == pid) return exit_code_of(st);
        if (errno != EINTR) return -1;
    }
}

}  // namespace

// ---- pipes and environment -------------------------------------------------------------------------

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
    return Pipe{files::Fd(fds[0]), files::Fd(fds[1])};
}

std::vector<std::pair<std::string, std::string>> current_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

Pid current_pid() {
    return ::getpid();
}

Status pipe_write_all(int fd, std::span<const std::uint8_t> bytes) {
    // Block SIGPIPE on this thread for the write, and take back a SIGPIPE the write raised.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    Status result;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            if (e == EPIPE && !was_pending) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            result = fail(n < 0 ? errno_text(e) : "the pipe accepted nothing");
            break;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

Result<ReadCancel> ReadCancel::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(errno_text(errno));
    return ReadCancel(files::Fd(fd));
}

void ReadCancel::raise() const {
    if (!fd_) return;
    std::uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
}

ReadResult pipe_read(int fd, std::span<std::uint8_t> buffer, const ReadCancel* cancel) {
    if (buffer.empty()) return {ReadStatus::data, 0};
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
        int r = ::poll(fds, cancel ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {ReadStatus::error, 0};
        }
        if (cancel && (fds[1].revents & POLLIN)) return {ReadStatus::cancelled, 0};
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {ReadStatus::error, 0};
        }
        if (n == 0) return {ReadStatus::end, 0};
        return {ReadStatus::data, static_cast<std::size_t>(n)};
    }
}

ReadResult pipe_read_exact(int fd, std::span<std::uint8_t> buffer, const ReadCancel* cancel) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto r = pipe_read(fd, buffer.subspan(done), cancel);
        if (r.status != ReadStatus::data) return {r.status, done};
        done += r.bytes;
    }
    return {ReadStatus::data, done};
}

// ---- plain children ----------------------------------------------------------------------------------

Result<Child> spawn(const SpawnOptions& options) {
    auto pid = on_spawner([&] { return fork_exec(options, -1); });
    if (!pid) return std::unexpected(pid.error());
    return Child(*pid);
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    if (pid_ > 0 && !status_ && !try_wait()) {
        Pid pid = pid_;
        std::thread([pid] { reap(pid); }).detach();
    }
    pid_ = -1;
    status_.reset();
}

std::optional<int> Child::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    Pid r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = exit_code_of(st);
    return status_;
}

int Child::wait() {
    if (!status_ && pid_ > 0) status_ = reap(pid_);
    return status_.value_or(-1);
}

void Child::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// ---- jobs ------------------------------------------------------------------------------------------

namespace {

// Whether this process may make a user namespace with a PID namespace in it: tried once, with a child
// that ends at once.
bool sealing_available() {
    static const bool available = [] {
        const Pid pid = clone_sealed();
        if (pid < 0) return false;
        if (pid == 0) ::_exit(0);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }();
    return available;
}

// Since 5.14 RLIMIT_NPROC counts the tasks of a user in each user namespace of its own; before, it
// counted all of the user's tasks.
bool nproc_counted_per_namespace() {
    utsname u{};
    if (::uname(&u) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 14);
}

std::string read_small(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has_word(const std::string& list, std::string_view word) {
    std::istringstream in(list);
    std::string w;
    while (in >> w)
        if (w == word) return true;
    return false;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && i + 3 < f.size()) {
            const int v = (f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0');
            out += static_cast<char>(v);
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

// The folders of the pids cgroups this process is in that it may be able to make a child of:
// the v2 one first (when the pids controller reaches it), then the v1 pids hierarchy's.
std::vector<std::pair<std::filesystem::path, bool>> own_pids_cgroups() {
    std::string v2_path, v1_path;
    {
        std::ifstream in("/proc/self/cgroup");
        std::string line;
        while (std::getline(in, line)) {
            const auto a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
            if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
            std::istringstream list(controllers);
            for (std::string c; std::getline(list, c, ',');)
                if (c == "pids") v1_path = path;
        }
    }
    std::vector<std::pair<std::filesystem::path, bool>> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::optional<std::filesystem::path> v2, v1;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, options, field;
        f >> id >> parent >> dev >> root >> point >> options;
        while (f >> field && field != "-") {
        }
        std::string type, source, super;
        f >> type >> source >> super;
        const std::string own = type == "cgroup2" ? v2_path : type == "cgroup" ? v1_path : std::string();
        if (own.empty()) continue;
        if (type == "cgroup") {
            std::istringstream opts(super);
            bool pids = false;
            for (std::string o; std::getline(opts, o, ',');) pids |= o == "pids";
            if (!pids) continue;
        }
        root = unescape_mount_field(root);
        std::string rel;
        if (root == "/")
            rel = own;
        else if (own.starts_with(root))
            rel = own.substr(root.size());
        else
            continue;
        const auto first = rel.find_first_not_of('/');
        const std::filesystem::path dir = std::filesystem::path(unescape_mount_field(point)) /
                                          (first == std::string::npos ? std::string() : rel.substr(first));
        if (type == "cgroup2" && !v2) v2 = dir;
        if (type == "cgroup" && !v1) v1 = dir;
    }
    if (v2) out.emplace_back(*v2, true);
    if (v1) out.emplace_back(*v1, false);
    return out;
}

// Job cgroups that a program which was killed left behind (empty: their namespaces ended with it).
void remove_abandoned_cgroups(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("zarvel-room-")) continue;
        const Pid owner = std::atoi(name.c_str() + 12);
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
            ::rmdir(e.path().c_str());
    }
}

// A pids cgroup of the job's own below ours, limited to `count` tasks; nothing when none can be made.
std::optional<std::filesystem::path> make_pids_cgroup(std::size_t count) {
    static std::atomic<unsigned> serial{0};
    for (const auto& [base, v2] : own_pids_cgroups()) {
        remove_abandoned_cgroups(base);
        if (v2) {
            if (!has_word(read_small(base / "cgroup.controllers"), "pids")) continue;
            if (!has_word(read_small(base / "cgroup.subtree_control"), "pids") &&
                !write_text(base / "cgroup.subtree_control", "+pids"))
                continue;
        }
        const std::filesystem::path dir =
            base / ("zarvel-room-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
        if (::mkdir(dir.c_str(), 0755) != 0) continue;
        if (write_text(dir / "pids.max", std::to_string(count))) return dir;
        ::rmdir(dir.c_str());
    }
    return std::nullopt;
}

}  // namespace

struct Job::State {
    std::mutex mutex;
    Pid pgid = 0;  // the group leader's id once the first process started
    bool terminated = false;
    bool closed = false;
    std::vector<Pid> started;
    std::optional<Seal> seal;  // a limited job

    void terminate_locked() {
        // The leader is never reaped before this point, so the id still names our group. A sealed
        // job's first process is its namespace's: when it ends, the kernel ends all the others.
        if (!terminated && pgid > 0) {
            ::kill(-pgid, SIGKILL);
            if (seal) ::kill(pgid, SIGKILL);
            if (seal && !seal->cgroup.empty()) (void)write_text(seal->cgroup / "cgroup.kill", "1");
        }
        terminated = true;
    }
    void close_locked() {
        if (closed) return;
        terminate_locked();
        for (Pid p : started) reap(p);
        if (seal && !seal->cgroup.empty()) {
            // Empty once the namespace's first process is reaped; the removal may lag a moment.
            for (int i = 0; i < 200 && ::rmdir(seal->cgroup.c_str()) != 0 && errno == EBUSY; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        closed = true;
    }
    ~State() {
        std::lock_guard l(mutex);
        close_locked();
    }
};

Result<Job> Job::create() {
    Job j;
    j.state_ = std::make_shared<State>();
    return j;
}

Job& Job::operator=(Job&& o) noexcept {
    if (this != &o) state_ = std::move(o.state_);
    return *this;
}

Job::~Job() = default;

Job Job::duplicate() const {
    Job j;
    j.state_ = state_;
    return j;
}

Status Job::limit_processes(std::size_t count, JobFence fence) {
    if (!state_) return fail("No job");
    std::lock_guard l(state_->mutex);
    if (state_->pgid != 0 || state_->terminated) return fail("The job has started");
    if (count == 0) return fail("A job needs room for one process");
    if (!sealing_available()) return fail("No user and PID namespaces can be made here");
    Seal seal;
    seal.count = count;
    if (fence != JobFence::rlimit) {
        if (auto dir = make_pids_cgroup(count)) seal.cgroup = *dir;
    }
    if (seal.cgroup.empty()) {
        if (fence == JobFence::cgroup) return fail("No pids cgroup of our own can be made here");
        // The kernel does not apply the process limit to root, nor per namespace before 5.14.
        if (::getuid() == 0) return fail("The process limit does not bind root, and no pids cgroup can be made");
        if (!nproc_counted_per_namespace()) return fail("The process limit is not counted per namespace here");
    }
    state_->seal = std::move(seal);
    return {};
}

Result<Pid> Job::spawn(const SpawnOptions& options) {
    if (!state_) return fail("No job");
    std::lock_guard l(state_->mutex);
    if (state_->terminated) return fail("The job has ended");
    if (state_->seal && state_->pgid != 0) return fail("A limited job starts one process");
    const Seal* seal = state_->seal ? &*state_->seal : nullptr;
    auto pid = on_spawner([&] { return fork_exec(options, state_->pgid, seal); });
    if (!pid) return pid;
    if (state_->pgid == 0) state_->pgid = *pid;
    state_->started.push_back(*pid);
    return pid;
}

bool Job::has_exited(Pid pid) const {
    if (!state_) return true;
    std::lock_guard l(state_->mutex);
    if (state_->closed) return true;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno == ECHILD;
    return info.si_pid == pid;
}

void Job::terminate() {
    if (!state_) return;
    std::lock_guard l(state_->mutex);
    state_->terminate_locked();
}

void Job::close() {
    if (!state_) return;
    std::lock_guard l(state_->mutex);
    state_->close_locked();
}

}  // namespace zarvel::platform
