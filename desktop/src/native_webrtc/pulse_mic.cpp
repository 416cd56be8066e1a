// The microphone through PulseAudio: sources that are not monitors, named by their description;
// capture streams on a threaded main loop. PulseAudio converts any source to the format, rate and
// channel count a stream asks for, so every source offers mono 32-bit float at any rate beside its own
// native format.
#include <pulse/pulseaudio.h>

#include <atomic>

#include "desktop/src/native_webrtc/mic.hpp"

namespace zarvel::native_webrtc {

namespace {

// Maps to PulseAudio's little-endian or single-byte formats. Other formats give nothing, and build
// then fails naming the format.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
    switch (f) {
        case SampleFormat::f32:
            return PA_SAMPLE_FLOAT32LE;
        case SampleFormat::i16:
            return PA_SAMPLE_S16LE;
        case SampleFormat::i32:
            return PA_SAMPLE_S32LE;
        case SampleFormat::u8:
            return PA_SAMPLE_U8;
        case SampleFormat::i24:
            return PA_SAMPLE_S24LE;
        default:
            return std::nullopt;
    }
}

// Every format not listed here, including float32 little-endian, is reported as f32.
SampleFormat from_pulse(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_S16LE:
            return SampleFormat::i16;
        case PA_SAMPLE_S32LE:
            return SampleFormat::i32;
        case PA_SAMPLE_U8:
            return SampleFormat::u8;
        case PA_SAMPLE_S24LE:
            return SampleFormat::i24;
        default:
            return SampleFormat::f32;
    }
}

// A connected context on a threaded main loop.
class Pulse {
public:
    // Connects with the loop locked. The state callback signals the loop, and
    // pa_threaded_mainloop_wait releases the lock while it waits, so the loop thread can advance
    // the context until it is ready or has failed.
    Pulse() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Zarvel");
        ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Zarvel microphone", props);
        pa_proplist_free(props);
        pa_context_set_state_callback(
            ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            loop_);
        // With NOAUTOSPAWN, no server is started when none is running, so connecting fails
        // instead.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
            pa_threaded_mainloop_start(loop_) >= 0) {
            for (;;) {
                const auto s = pa_context_get_state(ctx_);
                if (s == PA_CONTEXT_READY) {
                    ready_ = true;
                    break;
                }
                if (!PA_CONTEXT_IS_GOOD(s)) break;
                pa_threaded_mainloop_wait(loop_);
            }
        }
        // error_ keeps its initial text only when no loop could be created, because the
        // constructor has already returned in that case.
        if (!ready_) error_ = pa_strerror(pa_context_errno(ctx_));
        pa_threaded_mainloop_unlock(loop_);
    }
    ~Pulse() {
        if (!loop_) return;
        // The loop thread is stopped before the context is disconnected, so no loop callback runs
        // during teardown.
        pa_threaded_mainloop_stop(loop_);
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        pa_threaded_mainloop_free(loop_);
    }
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    pa_threaded_mainloop* loop() { return loop_; }
    pa_context* context() { return ctx_; }

    // Runs an operation (with the loop locked) until it completes.
    bool wait(pa_operation* op) {
        // The caller must hold the loop lock, and the operation's callback must signal the loop or
        // this never wakes. A null operation, meaning a failed request, returns false.
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return ok;
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool ready_ = false;
    std::string error_ = "PulseAudio is not running";
};

// One source as listed: the description may be missing, name is the handle used to connect, and
// spec is its native format, rate and channels.
struct SourceInfo {
    std::optional<std::string> description;
    std::string name;
    pa_sample_spec spec{};
};

struct Listing {
    // Lets the listing callbacks signal the loop. It points at a Pulse local to list() and is
    // cleared before the listing leaves.
    Pulse* pulse;
    std::vector<SourceInfo> sources;
    std::string default_source;
};

class PulseStream final : public CaptureStream {
public:
    // The stream shares its own Pulse connection, which therefore outlives the stream handle.
    PulseStream(std::shared_ptr<Pulse> pulse, MicData data, MicError error)
        : pulse_(std::move(pulse)), data_(std::move(data)), error_(std::move(error)) {}
    ~PulseStream() override {
        if (!stream_) return;
        pa_threaded_mainloop_lock(pulse_->loop());
        // Callbacks are detached under the loop lock before disconnecting, so the loop thread
        // never calls into this object while it is being destroyed.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_threaded_mainloop_unlock(pulse_->loop());
    }

    Status connect(const std::string& source, const pa_sample_spec& spec, std::optional<std::uint32_t> frames) {
        pa_threaded_mainloop_lock(pulse_->loop());
        stream_ = pa_stream_new(pulse_->context(), "Zarvel microphone", &spec, nullptr);
        if (!stream_) {
            std::string e = pa_strerror(pa_context_errno(pulse_->context()));
            pa_threaded_mainloop_unlock(pulse_->loop());
            return fail(e);
        }
        // `this` goes raw to both callbacks, so the object must stay at one address until the
        // destructor detaches them. build keeps it in a unique_ptr.
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_buffer_attr attr;
        // -1 leaves a field to the server. fragsize is the requested capture chunk in bytes, e.g.
        // 480 frames of mono f32 give 480*4 = 1920.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = frames ? static_cast<std::uint32_t>(*frames * pa_frame_size(&spec)) : static_cast<std::uint32_t>(-1);
        // START_CORKED holds capture until play(). ADJUST_LATENCY lets the server size its latency
        // from fragsize. DONT_MOVE keeps the stream on this source.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        Status result;
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
            result = fail(pa_strerror(pa_context_errno(pulse_->context())));
        } else {
            // on_state signals the loop on every state change, which wakes this wait to check the
            // state again.
            for (;;) {
                const auto s = pa_stream_get_state(stream_);
                if (s == PA_STREAM_READY) break;
                if (!PA_STREAM_IS_GOOD(s)) {
                    result = fail(pa_strerror(pa_context_errno(pulse_->context())));
                    break;
                }
                pa_threaded_mainloop_wait(pulse_->loop());
            }
        }
        pa_threaded_mainloop_unlock(pulse_->loop());
        return result;
    }

    Status play() override {
        pa_threaded_mainloop_lock(pulse_->loop());
        // Uncorks the stream. The completion callback signals the loop so wait can return.
        const bool ok = pulse_->wait(pa_stream_cork(
            stream_, 0, [](pa_stream*, int, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            pulse_->loop()));
        std::string e = ok ? "" : pa_strerror(pa_context_errno(pulse_->context()));
        pa_threaded_mainloop_unlock(pulse_->loop());
        if (!ok) return fail(e);
        return {};
    }

private:
    // Runs on the loop thread. Each peeked fragment goes to data_ and is then dropped. A hole,
    // with null data and a nonzero size, is dropped without being delivered. A zero size means
    // nothing more is readable, and a peek error goes to error_ and ends this round.
    static void on_read(pa_stream* s, size_t, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                self->error_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
                return;
            }
            if (bytes == 0) break;
            if (data) self->data_(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), bytes));
            pa_stream_drop(s);
        }
    }
    // Signals first so a waiting connect checks the state again. A stream that fails after
    // connecting reports through error_.
    static void on_state(pa_stream* s, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        pa_threaded_mainloop_signal(self->pulse_->loop(), 0);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED)
            self->error_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }

    std::shared_ptr<Pulse> pulse_;
    MicData data_;
    MicError error_;
    pa_stream* stream_ = nullptr;
};

class PulseMicLayer final : public MicLayer {
public:
    // inputs, default_input, ranges and default_config each open and close their own connection
    // through list().
    Result<std::vector<MicDevice>> inputs() override {
        auto l = list();
        if (!l) return fail(l.error());
        std::vector<MicDevice> out;
        for (const auto& s : l->sources) out.push_back({s.description, s.name});
        return out;
    }
    // The default is looked up only among the listed sources, so a default that is a monitor
    // yields nothing.
    std::optional<MicDevice> default_input() override {
        auto l = list();
        if (!l) return std::nullopt;
        for (const auto& s : l->sources)
            if (s.name == l->default_source) return MicDevice{s.description, s.name};
        return std::nullopt;
    }
    Result<std::vector<InputRange>> ranges(const MicDevice& device) override {
        auto spec = spec_of(device);
        if (!spec) return fail(spec.error());
        // With choose_native_mic_config the mono f32 range costs 0, so the result is mono f32 at
        // 48000 Hz whenever 48000 lies in that range.
        return std::vector<InputRange>{{spec->channels, spec->rate, spec->rate, from_pulse(spec->format)},
                                       {1, 1, PA_RATE_MAX, SampleFormat::f32}};
    }
    Result<InputConfig> default_config(const MicDevice& device) override {
        auto spec = spec_of(device);
        if (!spec) return fail(spec.error());
        return InputConfig{spec->rate, spec->channels, from_pulse(spec->format)};
    }
    Result<std::unique_ptr<CaptureStream>> build(const MicDevice& device, const InputConfig& config,
                                                 std::optional<std::uint32_t> frames, MicData data,
                                                 MicError error) override {
        auto format = to_pulse(config.format);
        if (!format) return fail("PulseAudio has no " + std::string(sample_format_name(config.format)) + " format");
        // Each stream gets its own long-lived connection, separate from the short-lived ones
        // list() opens.
        auto pulse = std::make_shared<Pulse>();
        if (!pulse->ready()) return fail(pulse->error());
        // Channels are narrowed to 8 bits; pa_sample_spec_valid then refuses zero or unsupported
        // rates and channel counts.
        pa_sample_spec spec{*format, config.rate, static_cast<std::uint8_t>(config.channels)};
        if (!pa_sample_spec_valid(&spec)) return fail("PulseAudio refuses this stream configuration");
        auto stream = std::make_unique<PulseStream>(pulse, std::move(data), std::move(error));
        if (auto s = stream->connect(device.handle, spec, frames); !s) return fail(s.error());
        return std::unique_ptr<CaptureStream>(std::move(stream));
    }

private:
    // Runs two queries in order on one temporary connection: the server info for the default
    // source name, then the source list. The list callback fires once per source and once more
    // with eol set, signalling each time.
    Result<Listing> list() {
        Pulse pulse;
        if (!pulse.ready()) return fail(pulse.error());
        Listing listing{&pulse, {}, {}};
        pa_threaded_mainloop_lock(pulse.loop());
        const bool server_ok = pulse.wait(pa_context_get_server_info(
            pulse.context(),
            [](pa_context*, const pa_server_info* info, void* d) {
                auto* l = static_cast<Listing*>(d);
                if (info && info->default_source_name) l->default_source = info->default_source_name;
                pa_threaded_mainloop_signal(l->pulse->loop(), 0);
            },
            &listing));
        const bool sources_ok = pulse.wait(pa_context_get_source_info_list(
            pulse.context(),
            [](pa_context*, const pa_source_info* info, int eol, void* d) {
                auto* l = static_cast<Listing*>(d);
                if (!eol && info && info->monitor_of_sink == PA_INVALID_INDEX && info->name)
                    l->sources.push_back({info->description ? std::optional<std::string>(info->description) : std::nullopt,
                                          info->name, info->sample_spec});
                pa_threaded_mainloop_signal(l->pulse->loop(), 0);
            },
            &listing));
        // The error text is read while the context is still alive and locked, and used only if a
        // query failed.
        std::string e = pa_strerror(pa_context_errno(pulse.context()));
        pa_threaded_mainloop_unlock(pulse.loop());
        if (!server_ok || !sources_ok) return fail(e);
        // The Pulse object dies when list() returns, so the pointer is cleared rather than left
        // dangling in the result.
        listing.pulse = nullptr;
        return listing;
    }
    // Looks the device up by handle in a fresh listing, so a device removed after it was chosen
    // fails here.
    Result<pa_sample_spec> spec_of(const MicDevice& device) {
        auto l = list();
        if (!l) return fail(l.error());
        for (const auto& s : l->sources)
            if (s.name == device.handle) return s.spec;
        return fail("the microphone is gone");
    }
};

}  // namespace

std::unique_ptr<MicLayer> pulse_mic_layer() {
    return std::make_unique<PulseMicLayer>();
}

}  // namespace zarvel::native_webrtc
