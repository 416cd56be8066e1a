/*
 * Provides the shell's built-in plugins: opener, which hands links and file reveals to the system;
 * process, which restarts the program; single_instance, which hands over to a running instance;
 * and notification, which has no init. A restart works in stages. restart_launch records the
 * program path, the arguments and the environment, with kRestartAfterVariable set to this pid. A
 * start function such as start_detached launches that, and this app exits. In the new process, the
 * init of process or single_instance calls wait_for_restarting_process, which waits up to a minute
 * for the old pid to end before the single-instance lock is taken. Operations are registered on
 * the App under "plugin|name" names and answer through the call's responder.
 */
#include "shell/plugins.hpp"

#include "platform/links.hpp"
#include "platform/session_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/url.hpp"
#include "shell/single_instance.hpp"

extern char** environ;

namespace zarvel::shell::plugins {

namespace fs = std::filesystem;

namespace {

// Starts a program by its path with exactly these arguments (argv[0] first); no shell, no PATH
// search. The child gets no descriptor of ours besides standard output and error (stdout to the
// null device when quiet), an empty signal mask and default signal handling: a call from a pool
// thread, whose signals are blocked, must not hand that on.
Result<pid_t> spawn_program(const fs::path& program, const std::vector<std::string>& args,
                            const std::vector<std::string>* environment, bool quiet) {
    std::vector<char*> argv;
    // posix_spawn takes non-const char pointers but does not modify them. The pointers point into
    // args, which outlives the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // envp is built only when an environment is given; otherwise the child receives this process's
    // environ.
    if (environment) {
        for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input always comes from /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Closes descriptors 3 and above in the child only.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(),
                                 environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(program.filename().string() + " could not be started: " + std::strerror(rc));
    return pid;
}

const json::Json* argument(const InvokeCall& call, std::string_view name) {
    const json::Json* args = call.args();
    // Gives null when the payload is a raw body or the argument is missing.
    if (!args || !args->is_object()) return nullptr;
    return json::member(*args, name);
}

// org.freedesktop.FileManager1.ShowItems on the session bus, over a connection of its own (the
// shared one would end the whole program should the bus go away).
Status show_items_over_dbus(const fs::path& item) {
    GError* error = nullptr;
    // Prefers the GError's message over the fallback text, and clears the error so it is not
    // leaked.
    auto failure = [&error](const char* otherwise) {
        std::string why = error ? error->message : otherwise;
        g_clear_error(&error);
        return fail(why);
    };
    auto opened = platform::open_private_session_bus();
    if (!opened) return fail(opened.error());
    GDBusConnection* bus = *opened;
    // From here on, every return path closes or unrefs the private bus.
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
    if (!uri) {
        g_object_unref(bus);
        return failure("no URI for the item");
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    // ShowItems takes a list of URIs and a startup id, which is left empty here. The call waits at
    // most 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return failure("no answer");
    g_variant_unref(reply);
    return {};
}

// The item to reveal: an absolute path of something that exists, "." and ".." resolved.
Result<fs::path> revealable_item(const json::Json* value) {
    if (!value || !value->is_string()) return fail("The path must be a text");
    const std::string& text = value->get_ref<const std::string&>();
    // A NUL byte is refused because the path goes on to C interfaces, which would cut it short
    // there.
    if (text.empty() || text.find('\0') != std::string::npos) return fail("The path is not valid");
    fs::path path(text);
    if (!path.is_absolute()) return fail("The path must be absolute");
    // Resolves "." and ".." without touching the filesystem: "/home/a/../b/./c" becomes
    // "/home/b/c".
    path = path.lexically_normal();
    std::error_code ec;
    // symlink_status makes a dangling symlink count as existing. A status error counts as no file.
    if (!fs::exists(fs::symlink_status(path, ec))) return fail("There is no file at this path");
    return path;
}

}  // namespace

Result<std::string> openable_link(const json::Json& value) {
    if (!value.is_string()) return fail("The link must be a text");
    auto parsed = url::parse(value.get_ref<const std::string&>());
    if (!parsed) return fail("The link is not a valid address");
    // Only http and https need a non-empty host; mailto links have none. The normalized href is
    // returned.
    if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto")
        return fail("Only web and mail links can be opened");
    if (parsed->scheme != "mailto" && (!parsed->host || parsed->host->empty()))
        return fail("The link is not a valid address");
    return parsed->href();
}

Result<RestartLaunch> restart_launch() {
    RestartLaunch launch;
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("This program's file could not be found");
    // A program file replaced while it runs (by an update) shows as "<path> (deleted)".
    const std::string deleted = " (deleted)";
    const std::string text = program.string();
    // Example: "/opt/app/prog (deleted)" becomes "/opt/app/prog" if a regular file is there now.
    // Otherwise the deleted path is kept.
    if (text.size() > deleted.size() && text.ends_with(deleted)) {
        fs::path replaced(text.substr(0, text.size() - deleted.size()));
        if (fs::is_regular_file(replaced, ec)) program = replaced;
    }
    launch.program = program;
    launch.args = single_instance::current_process().args;
    // When the process arguments are empty, argv[0] falls back to the program's file name.
    if (launch.args.empty()) launch.args.push_back(program.filename().string());
    const std::string marker = std::string(kRestartAfterVariable) + "=";
    // Any inherited restart marker is dropped, so the new environment holds exactly one, carrying
    // this pid, e.g. "<variable>=1234".
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with(marker)) launch.environment.emplace_back(entry);
    }
    launch.environment.push_back(marker + std::to_string(::getpid()));
    return launch;
}

Status start_detached(const RestartLaunch& launch) {
    auto pid = spawn_program(launch.program, launch.args, &launch.environment, false);
    if (!pid) return fail(pid.error());
    return {};
}

void wait_for_restarting_process() {
    const char* value = std::getenv(kRestartAfterVariable);
    if (!value) return;
    const std::string text(value);
    ::unsetenv(kRestartAfterVariable);
    int pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be the number, greater than 1 and not this process: "1234x", "1" and our
    // own pid are ignored.
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 1 || pid == ::getpid()) return;

    constexpr int kWaitMs = 60'000;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        // Readable once the process has ended, after the kernel closed its descriptors (the lock).
        pollfd p{fd, POLLIN, 0};
        int n;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The remaining time is worked out again after each EINTR, and clamped to 0 so a late
            // retry only checks once.
            n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        } while (n < 0 && errno == EINTR);
        ::close(fd);
        // Zero means the minute ran out. This process starts anyway, as it also does on other poll
        // errors.
        if (n == 0) diag("process", "the restarting process has not ended; starting anyway");
        return;
    }
    // ESRCH means the process is already gone. Any other pidfd_open error falls back to checking
    // kill(pid, 0) every 50 ms, at most 1200 times.
    if (errno == ESRCH) return;
    for (int waited = 0; waited < kWaitMs && ::kill(pid, 0) == 0; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Plugin notification() {
    return Plugin{kNotification, json::Json::object(), {}};
}

Result<std::string> external_link(const std::string& url) {
    auto parsed = url::parse(url);
    if (!parsed || !platform::links::is_external_link_scheme(parsed->scheme))
        return fail("Only web, mail and telephone links leave the program");
    // Only http and https are required to have a non-empty host here. Other schemes that
    // is_external_link_scheme accepts pass without one.
    if ((parsed->scheme == "http" || parsed->scheme == "https") && (!parsed->host || parsed->host->empty()))
        return fail("The link is not a valid address");
    return parsed->href();
}

Plugin opener() {
    Plugin plugin{kOpener, json::Json::object(), {}};
    plugin.init = [](App& app) -> Status {
        // Links that a page would open in a new window or tab go to the system's handler; the rest
        // are dropped, as no page opens windows of its own.
        app.set_new_window_handler([](App&, const std::string& label, const std::string& url) {
            auto link = external_link(url);
            if (!link) return;
            if (auto s = platform::links::open_with_system(*link); !s)
                diag("opener", "a link from \"" + label + "\" could not be opened: " + s.error());
        });
        // open_url is registered first; if that fails, init returns and reveal_item_in_dir is not
        // registered.
        if (auto ok = app.register_operation("opener|open_url",
                                             [](InvokeCall& call) {
                                                 const json::Json* url = argument(call, "url");
                                                 // A missing url becomes a null JSON value, which
                                                 // openable_link refuses as "not a text".
                                                 auto link = openable_link(url ? *url : json::Json());
                                                 if (!link) return call.responder.reject(link.error());
                                                 if (auto s = platform::links::open_with_system(*link); !s)
                                                     return call.responder.reject(s.error());
                                                 call.responder.resolve(nullptr);
                                             });
            !ok)
            return ok;
        return app.register_operation("opener|reveal_item_in_dir", [](InvokeCall& call) {
            auto item = revealable_item(argument(call, "path"));
            if (!item) return call.responder.reject(item.error());
            // The file manager may take its time to answer: off the main thread.
            runtime::post_blocking([item = *item, responder = call.responder] {
                auto shown = show_items_over_dbus(item);
                if (shown) return responder.resolve(nullptr);
                diag("opener", "the file manager did not show the item: " + shown.error());
                // If the file manager fails, the item's folder is opened instead. An empty parent
                // becomes "/".
                fs::path folder = item.parent_path();
                if (folder.empty()) folder = "/";
                if (auto s = platform::links::open_with_system(folder.string()); !s) return responder.reject(s.error());
                responder.resolve(nullptr);
            });
        });
    };
    return plugin;
}

Plugin process(std::function<Status(const RestartLaunch&)> start) {
    Plugin plugin{kProcess, json::Json::object(), {}};
    plugin.init = [start = std::move(start)](App& app) -> Status {
        wait_for_restarting_process();
        // The flag is shared by all calls of this app's handler through the shared pointer.
        auto started = std::make_shared<std::atomic<bool>>(false);
        return app.register_operation("process|restart", [start, started](InvokeCall& call) {
            // One new start per process: a second request while this one ends changes nothing.
            if (started->exchange(true)) return call.responder.resolve(nullptr);
            auto launch = restart_launch();
            Status ok = launch ? start(*launch) : Status(fail(launch.error()));
            if (!ok) {
                // The flag is reset on failure so that a later request can try again.
                started->store(false);
                diag("process", "restart failed: " + ok.error());
                return call.responder.reject("The program could not be started again");
            }
            // The new start waits until this process has ended and freed the single-instance lock.
            call.responder.resolve(nullptr);
            call.app->exit(0);
        });
    };
    return plugin;
}

Plugin single_instance(std::function<void(App&, std::vector<std::string>, std::string)> on_second_instance) {
    Plugin plugin{kSingleInstance, json::Json::object(), {}};
    plugin.init = [callback = std::move(on_second_instance)](App& app) -> Status {
        // A restarted program must not hand over to the one that restarted it.
        wait_for_restarting_process();
        // The runtime folder is chosen per app identifier.
        auto folder = single_instance::runtime_folder(app.identifier());
        if (!folder) {
            // Without a private folder there is nothing to coordinate through; run on our own.
            diag("single-instance", "unavailable: " + folder.error());
            return {};
        }
        App* target = &app;
        auto outcome = single_instance::acquire(
            *folder, single_instance::current_process(), [target, callback](single_instance::Handover h) {
                // The handover is not passed to the callback directly: it goes through
                // target->post. The lambda is mutable so that it can move the arguments and cwd
                // out of its copy of h.
                target->post([target, callback, h]() mutable {
                    if (callback) callback(*target, std::move(h.args), std::move(h.cwd));
                });
            });
        if (!outcome) return fail(outcome.error());
        // Handing over to a running instance ends this process at once. Output buffers are flushed
        // first, because _Exit skips the atexit handlers and the destructors.
        if (std::holds_alternative<single_instance::HandedOver>(*outcome)) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        // The Guard is moved out of the outcome into a shared pointer given to app.manage.
        // Otherwise it would be destroyed when init returns.
        app.manage(std::shared_ptr<single_instance::Guard>(
            std::move(std::get<std::unique_ptr<single_instance::Guard>>(*outcome))));
        return {};
    };
    return plugin;
}

}  // namespace zarvel::shell::plugins
