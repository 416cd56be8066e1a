#include "desktop/src/screen_capture/preview_host.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/src/screen_capture/preview_status.hpp"

namespace zarvel::media_preview {

using json::Json;

namespace {

// The host's output, read as it arrives.
PreviewLineReader::Source pipe_source(int fd) {
    return [fd](std::span<char> into) -> std::ptrdiff_t {
        for (;;) {
            const ssize_t n = ::read(fd, into.data(), into.size());
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
}

// The output reader's thread body: it ends at the end of the host's output, at a broken line, or at
// the first kept line that finds another generation in the status (the preview was stopped or
// replaced); it never touches a status that is not its own.
void preview_output_reader(std::shared_ptr<Poisonable<Json>> status, std::string generation, files::Fd output) {
    PreviewLineReader reader(pipe_source(output.get()));
    read_status_lines(*status, generation, reader);
}

// A host that was started but not handed to the owner record: ended and reaped when the start fails,
// so that no failed start leaves a host behind.
struct StartedHost {
    platform::Child& process;
    bool kept = false;
    ~StartedHost() {
        if (kept) return;
        process.kill();
        process.wait();
    }
};

void end_host(PreviewHost& host, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
    if (host.input) {
        static constexpr std::uint8_t kStop[] = {'\n'};
        (void)platform::pipe_write_all(host.input.get(), kStop);
        host.input = files::Fd();
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (host.process.try_wait()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            host.process.kill();
            host.process.wait();
            break;
        }
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace

PreviewState::PreviewState(PreviewOptions options)
    : status(std::make_shared<Poisonable<Json>>(idle_status())), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.windows) options_.windows = system_preview_windows();
    if (options_.own_pid == 0) options_.own_pid = static_cast<std::uint32_t>(platform::current_pid());
}

PreviewState::~PreviewState() {
    if (auto host = owner.lock(); host && **host) {
        (**host)->process.kill();
        (**host)->process.wait();
    }
}

Result<media_runtime::RuntimeDir> PreviewState::runtime() {
    return options_.runtime ? options_.runtime() : media_runtime::ensure_native_runtime();
}

GrantContext PreviewState::grant_context() {
    return GrantContext{&grants, options_.windows.get(), options_.now, options_.own_pid,
                        [this] { return runtime().has_value(); }};
}

PreviewState& preview_state() {
    static PreviewState* state = new PreviewState();
    return *state;
}

std::string preview_start_line(bool audio, std::string_view codec, std::uint32_t exclude_pid,
                               std::optional<std::uint64_t> window, std::optional<std::uint32_t> window_pid) {
    Json line = Json::object();
    line["audio"] = audio;
    line["codec"] = codec;
    line["exclude_pid"] = exclude_pid;
    line["window"] = window ? Json(*window) : Json(nullptr);
    line["window_pid"] = window_pid ? Json(*window_pid) : Json(nullptr);
    return json::dump(line) + "\n";
}

Result<Json> list_sources(PreviewState& state) {
    return list_preview_sources(state.grant_context());
}

Result<Json> start_preview(PreviewState& state, std::string_view source_id, std::string_view codec, bool audio) {
    if (codec != "h264" && codec != "hevc") return fail("This preview supports H.264 and HEVC");
    auto source = resolve_preview_source(state.grant_context(), source_id, "Preview sources");
    if (!source) return fail(std::move(source.error()));

    auto owner = state.owner.lock();
    if (!owner) return fail("Preview owner");
    if (**owner) {
        if (!(**owner)->process.try_wait()) return fail("Stop the current preview first");
        (**owner).reset();  // it ended by itself: its pipe closes here
    }

    std::string generation = new_uuid_v4().to_string();

    auto runtime = state.runtime();
    if (!runtime) return fail(std::move(runtime.error()));

    auto input = platform::make_pipe();
    auto output = platform::make_pipe();
    if (!input || !output) return fail("Build the native media preview first");
    // What starts is the file that was verified: started from its descriptor, and only while the file
    // is the one that was hashed.
    if (!runtime->check_unchanged(media_runtime::Program::screen_preview))
        return fail("Build the native media preview first");
    platform::SpawnOptions spawn;
    spawn.program_fd = runtime->program_fd(media_runtime::Program::screen_preview);
    spawn.arg0 = std::string(media_runtime::kProgramNames[static_cast<std::size_t>(
        media_runtime::Program::screen_preview)]);
    spawn.stdin_fd = input->read.get();
    spawn.stdout_fd = output->write.get();
    spawn.stderr_fd = -1;
    spawn.end_with_parent = true;
    auto process = platform::spawn(spawn);
    if (!process) return fail("Build the native media preview first");
    input->read = files::Fd();
    output->write = files::Fd();
    StartedHost started{*process};

    {
        auto slot = state.runtime_slot.lock();
        if (!slot) return fail("Preview runtime");
        **slot = std::move(*runtime);  // the folder an earlier host ran from is released here
    }

    const std::string line = preview_start_line(
        audio, codec, state.options().own_pid,
        source->test_pattern ? std::nullopt : std::optional<std::uint64_t>(source->window),
        source->test_pattern ? std::nullopt : std::optional<std::uint32_t>(source->process_id));
    if (!input->write) return fail("Preview input");
    if (!platform::pipe_write_all(input->write.get(),
                                  std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())))
        return fail("Preview startup failed");

    if (!output->read) return fail("Preview output");
    {
        auto status = state.status->lock();
        if (!status) return fail("Preview status");
        **status = starting_status(generation);
    }
    try {
        std::thread(preview_output_reader, state.status, generation, std::move(output->read)).detach();
    } catch (const std::system_error&) {
        // Nothing would ever read the host: it is ended, and its status says so.
        finish_status(*state.status, generation);
        return fail("Preview output");
    }
    started.kept = true;
    **owner = PreviewHost{std::move(*process), std::move(input->write)};
    return preview_status(state);
}

Result<Json> stop_preview(PreviewState& state) {
    auto owner = state.owner.lock();
    if (!owner) return fail("Preview owner");
    if (std::optional<PreviewHost> host = std::exchange(**owner, std::nullopt))
        end_host(*host, state.options().stop_grace, state.options().stop_poll);
    {
        auto slot = state.runtime_slot.lock();
        if (!slot) return fail("Preview runtime");
        **slot = media_runtime::RuntimeDir();
    }
    {
        auto status = state.status->lock();
        if (!status) return fail("Preview status");
        **status = stopped_status();
    }
    return preview_status(state);
}

Result<Json> preview_status(PreviewState& state) {
    auto status = state.status->lock();
    if (!status) return fail("Preview status");
    return **status;
}

}  // namespace zarvel::media_preview
