// The audio device layer over PulseAudio: sinks are the render devices, sources that are not a sink's
// monitor the capture devices; a device's friendly name is its description.
#include <pulse/pulseaudio.h>

#include <chrono>

#include "desktop/src/media_devices/media_devices.hpp"

namespace zarvel::media {

namespace {

// Each run_until call gets its own three seconds, so connecting and each later operation are timed
// separately.
constexpr auto kLimit = std::chrono::seconds(3);

// One short-lived connection to the sound server, driven synchronously.
class PulseSession {
public:
    // Any failed step leaves ready_ false, and the destructor frees whatever was created.
    // PA_CONTEXT_NOAUTOSPAWN keeps the connection from starting a sound server.
    PulseSession() {
        loop_ = pa_mainloop_new();
        if (!loop_) return;
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Zarvel");
        ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Zarvel", props);
        pa_proplist_free(props);
        if (!ctx_) return;
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        // The loop runs until the context is ready or has reached a failed or terminated state;
        // only the ready state counts as success.
        ready_ = run_until([&] {
                     const auto s = pa_context_get_state(ctx_);
                     return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                 }) &&
                 pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    }
    ~PulseSession() {
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    bool ready() const { return ready_; }
    pa_context* context() const { return ctx_; }

    // Runs the loop until the operation is done; false when it fails or takes too long.
    bool wait(pa_operation* op) {
        if (!op) return false;
        // When the deadline passes, the operation is cancelled. It is always unreferenced, so the
        // callbacks cannot run after this returns.
        const bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

private:
    template <class P>
    bool run_until(P finished) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (!finished()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Each poll waits at most 50000 microseconds, so the deadline is checked at least
            // every 50 ms even when nothing happens.
            if (pa_mainloop_prepare(loop_, 50000) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0)
                return false;
        }
        return true;
    }
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool ready_ = false;
};

// Shared by the callbacks through their user data: devices for listings and the server's default
// names, text for lookups by name, and failed for a list that ended in error.
struct Collected {
    std::vector<LayerDevice> devices;
    std::optional<std::string> text;
    bool failed = false;
};

// Reuses LayerDevice to carry the server's default sink and source. The name field holds the
// device's internal name here, not its description.
void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* c = static_cast<Collected*>(data);
    if (!info) return;
    c->devices.push_back(
        {info->default_sink_name ? std::optional<std::string>(info->default_sink_name) : std::nullopt,
         Direction::render});
    c->devices.push_back(
        {info->default_source_name ? std::optional<std::string>(info->default_source_name) : std::nullopt,
         Direction::capture});
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* c = static_cast<Collected*>(data);
    // A negative eol marks a failed listing, a positive eol marks the end of the list, and only
    // eol 0 with info carries a device.
    if (eol < 0) c->failed = true;
    if (eol || !info) return;
    c->devices.push_back({info->description ? std::optional<std::string>(info->description) : std::nullopt,
                          Direction::render});
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* c = static_cast<Collected*>(data);
    if (eol < 0) c->failed = true;
    // Sources that monitor a sink are skipped, so only real inputs are listed as capture devices.
    if (eol || !info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    c->devices.push_back({info->description ? std::optional<std::string>(info->description) : std::nullopt,
                          Direction::capture});
}

void on_sink_name(pa_context*, const pa_sink_info* info, int eol, void* data) {
    // Keeps only the description, which is the same text the device list uses as a label.
    if (!eol && info && info->description) static_cast<Collected*>(data)->text = info->description;
}

void on_source_name(pa_context*, const pa_source_info* info, int eol, void* data) {
    if (!eol && info && info->description) static_cast<Collected*>(data)->text = info->description;
}

// Takes two round trips on its own session: server info gives the default device's internal name,
// and a lookup by that name gives its description. A failure at any step gives no default.
std::optional<std::string> pulse_default_name(Direction direction) {
    PulseSession s;
    if (!s.ready()) return std::nullopt;
    Collected server;
    if (!s.wait(pa_context_get_server_info(s.context(), on_server, &server))) return std::nullopt;
    std::optional<std::string> device;
    // The server callback adds one entry for each direction, so this picks that direction's name.
    for (const auto& d : server.devices)
        if (d.direction == direction) device = d.name;
    if (!device) return std::nullopt;
    Collected named;
    const bool ok =
        direction == Direction::render
            ? s.wait(pa_context_get_sink_info_by_name(s.context(), device->c_str(), on_sink_name, &named))
            : s.wait(
                  pa_context_get_source_info_by_name(s.context(), device->c_str(), on_source_name, &named));
    return ok ? named.text : std::nullopt;
}

// Opens a separate connection, so listing both directions and their defaults makes four
// connections in all.
Result<std::vector<LayerDevice>> pulse_devices(Direction direction) {
    PulseSession s;
    if (!s.ready()) return fail("No sound server");
    Collected all;
    const bool ok = direction == Direction::render
                        ? s.wait(pa_context_get_sink_info_list(s.context(), on_sink, &all))
                        : s.wait(pa_context_get_source_info_list(s.context(), on_source, &all));
    // A timed-out, cancelled or error-ended listing fails as a whole instead of returning a
    // partial list.
    if (!ok || all.failed) return fail("Device list");
    return all.devices;
}

}  // namespace

// The two functions are handed in directly; each call opens and closes its own connection.
AudioLayer pulse_audio_layer() {
    return {pulse_default_name, pulse_devices};
}

}  // namespace zarvel::media
