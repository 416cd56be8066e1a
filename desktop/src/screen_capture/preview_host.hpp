#pragma once
// The local share preview: the preview host program, started from the verified media runtime folder
// and driven over its standard streams.
//
// In: one JSON start line {audio, codec, exclude_pid, window, window_pid} and, to stop, an empty line
// after which the input is closed. Out: status lines (preview_status.hpp), the latest of which is the
// preview's status. At most one host runs per record; a stop ends it within 3 seconds of its input
// closing, by force if need be.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/json_fwd.hpp"
#include "common/poison.hpp"
#include "common/result.hpp"
#include "desktop/src/media_runtime/media_runtime.hpp"
#include "desktop/src/screen_capture/preview_sources.hpp"
#include "platform/process.hpp"

namespace zarvel::media_preview {

struct PreviewOptions {
    // The monotonic clock that grants are judged by.
    std::function<Clock::time_point()> now;
    // The window system; none means the session's.
    std::shared_ptr<PreviewWindows> windows;
    // Where the host comes from; empty means the verified media runtime folder.
    std::function<Result<media_runtime::RuntimeDir>()> runtime;
    // The desktop program's own process id; 0 means this process.
    std::uint32_t own_pid = 0;
    std::chrono::milliseconds stop_grace{3000};
    std::chrono::milliseconds stop_poll{10};
};

// The running host: its process and the write end of its input.
struct PreviewHost {
    platform::Child process;
    files::Fd input;
};

// The preview record: grant table, status, host owner and the runtime folder the host runs from.
class PreviewState {
public:
    explicit PreviewState(PreviewOptions options = {});
    PreviewState(const PreviewState&) = delete;
    PreviewState& operator=(const PreviewState&) = delete;
    // Ends a host that still runs (kills it and waits for it).
    ~PreviewState();

    GrantContext grant_context();
    const PreviewOptions& options() const { return options_; }
    Result<media_runtime::RuntimeDir> runtime();

    Poisonable<GrantTable> grants;
    // Shared with the running host's output reader.
    std::shared_ptr<Poisonable<json::Json>> status;
    Poisonable<std::optional<PreviewHost>> owner;
    Poisonable<media_runtime::RuntimeDir> runtime_slot;

private:
    PreviewOptions options_;
};

// The process-wide record (created on first use, kept until exit).
PreviewState& preview_state();

// The start line with its line feed.
std::string preview_start_line(bool audio, std::string_view codec, std::uint32_t exclude_pid,
                               std::optional<std::uint64_t> window, std::optional<std::uint32_t> window_pid);

Result<json::Json> list_sources(PreviewState& state);
Result<json::Json> start_preview(PreviewState& state, std::string_view source_id, std::string_view codec,
                                 bool audio);
Result<json::Json> stop_preview(PreviewState& state);
Result<json::Json> preview_status(PreviewState& state);

}  // namespace zarvel::media_preview
