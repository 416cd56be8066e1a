// The speaker thread over PulseAudio: the default sink's monitor source is what the speakers play.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log.hpp"
#include "desktop/src/clip_engine/speaker_audio.hpp"

namespace zarvel::clip_engine {

namespace {

// How long the constructor waits for the context to become ready.
constexpr auto kConnectLimit = std::chrono::seconds(3);

// A connection to the sound server on a loop thread of its own (the layer's callback thread).
class PulseConnection {
public:
    // Each failed step returns early, which leaves ready() false; the destructor undoes only the
    // steps that were set up. The state callback signals the loop on every context state change.
    // The wait below holds the loop lock and ends on READY, on a bad state, or when a wake-up
    // finds kConnectLimit passed.
    PulseConnection() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Zarvel clips");
        if (!ctx_) return;
        pa_context_set_state_callback(ctx_, [](pa_context*, void* l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        }, loop_);
        // PA_CONTEXT_NOAUTOSPAWN: no sound server is started if none is running.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        if (pa_threaded_mainloop_start(loop_) < 0) return;
        started_ = true;
        Lock l(loop_);
        const auto end = std::chrono::steady_clock::now() + kConnectLimit;
        for (;;) {
            const auto s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY) {
                ready_ = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(s) || std::chrono::steady_clock::now() > end) break;
            pa_threaded_mainloop_wait(loop_);
        }
    }
    // The loop thread is stopped first, so no callback runs while the context is disconnected and
    // released.
    ~PulseConnection() {
        if (started_) pa_threaded_mainloop_stop(loop_);
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Scoped hold of the loop lock; pa_threaded_mainloop_wait releases it while waiting, which
    // lets the loop thread run callbacks.
    struct Lock {
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    bool ready() const { return ready_; }
    pa_context* context() const { return ctx_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

    // Waits (with the loop locked) until the operation ends; false when it did not complete.
    bool wait(pa_operation* op) {
        // A null operation means the request was not sent. The operation's callback must signal
        // the loop or this wait does not wake; the reference is released on every path.
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
    bool ready_ = false;
};

// Filled by the info callbacks on the loop thread while this thread waits; `loop` is what they
// signal.
struct SinkQuery {
    pa_threaded_mainloop* loop = nullptr;
    std::string default_sink;
    bool found = false;
    std::string name;
    std::string monitor;
    pa_sample_spec spec{};
};

// The stream callbacks' userdata; it must outlive every callback, and scratch is reused between
// reads.
struct StreamContext {
    ClipSpeakerContext speaker;
    pa_sample_format_t format = PA_SAMPLE_S16LE;
    pa_threaded_mainloop* loop = nullptr;
    std::vector<std::uint8_t> scratch;
};

// Drains every fragment ready on the stream: each peek is followed by a drop until nothing is left
// or the peek fails. A null pointer with a non-zero length is a hole, dropped without samples; n/4
// and n/2 turn bytes into samples across all channels.
void on_read(pa_stream* s, std::size_t, void* data) {
    auto* c = static_cast<StreamContext*>(data);
    for (;;) {
        const void* bytes = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
        if (bytes) {
            // Copied so that the samples are aligned for their type.
            c->scratch.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + n);
            if (c->format == PA_SAMPLE_FLOAT32LE)
                clip_speaker_input_f32(c->speaker, {reinterpret_cast<const float*>(c->scratch.data()), n / 4});
            else
                clip_speaker_input_i16(c->speaker, {reinterpret_cast<const std::int16_t*>(c->scratch.data()), n / 2});
        }
        pa_stream_drop(s);
    }
}

// Signals on every state change, which the creation wait in clip_audio_thread relies on.
void on_stream_state(pa_stream* s, void* data) {
    auto* c = static_cast<StreamContext*>(data);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED)
        diag("clips", std::string("speaker recording: ") + pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    pa_threaded_mainloop_signal(c->loop, 0);
}

std::string format_debug(const SinkQuery& q) {
    char spec[PA_SAMPLE_SPEC_SNPRINT_MAX];
    pa_sample_spec_snprint(spec, sizeof spec, &q.spec);
    return std::string("{channels: ") + std::to_string(q.spec.channels) + ", sample_rate: " +
           std::to_string(q.spec.rate) + ", buffer_size: default, sample_format: " +
           pa_sample_format_to_string(q.spec.format) + " (" + spec + ")}";
}

}  // namespace

// Connects, asks for the default sink name, then for that sink's monitor source and sample spec.
// It records that monitor in the sink's own spec until stop is set.
Status clip_audio_thread(std::uint32_t seconds, std::chrono::steady_clock::time_point started, StopFlag stop,
                         SharedRing ring) {
    PulseConnection pulse;
    if (!pulse.ready()) return fail("No speakers or headphones to record");

    SinkQuery q;
    q.loop = pulse.loop();
    {
        PulseConnection::Lock l(pulse.loop());
        pulse.wait(pa_context_get_server_info(
            pulse.context(),
            [](pa_context*, const pa_server_info* i, void* d) {
                auto* q = static_cast<SinkQuery*>(d);
                if (i && i->default_sink_name) q->default_sink = i->default_sink_name;
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &q));
        if (q.default_sink.empty()) return fail("No speakers or headphones to record");
        const bool done = pulse.wait(pa_context_get_sink_info_by_name(
            pulse.context(), q.default_sink.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* d) {
                auto* q = static_cast<SinkQuery*>(d);
                // The entry arrives with eol 0; the closing call with eol set only wakes the
                // waiter.
                if (eol == 0 && i) {
                    q->found = true;
                    q->name = i->description ? i->description : "";
                    q->monitor = i->monitor_source_name ? i->monitor_source_name : "";
                    q->spec = i->sample_spec;
                }
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &q));
        if (!done || !q.found || q.monitor.empty()) return fail("Speaker format unavailable: " + pulse.error_text());
    }

    if (std::getenv("ZARVEL_CLIP_DEBUG")) diag("clips", "recording " + q.name + " at " + format_debug(q));

    // Set before the stream starts: a 44100 Hz sink stays at 44100, and a 96000 Hz sink is
    // resampled to 48000.
    const std::uint32_t target = clip_target_rate(q.spec.rate);
    if (auto r = ring->lock()) (*r)->sample_rate = target;

    auto ctx = std::make_unique<StreamContext>();
    ctx->speaker = ClipSpeakerContext{started, ring, std::int64_t{seconds} * 1'000'000,
                                      q.spec.channels == 0 ? 1u : q.spec.channels, q.spec.rate, target};
    ctx->format = q.spec.format;
    ctx->loop = pulse.loop();
    // Only S16LE and FLOAT32LE are decoded by on_read, so other formats fail before a stream
    // exists.
    if (q.spec.format != PA_SAMPLE_S16LE && q.spec.format != PA_SAMPLE_FLOAT32LE)
        return fail(std::string("Unsupported speaker sample format ") + pa_sample_format_to_string(q.spec.format));

    pa_stream* stream = nullptr;
    {
        PulseConnection::Lock l(pulse.loop());
        stream = pa_stream_new(pulse.context(), "Zarvel clip sound", &q.spec, nullptr);
        if (!stream) return fail("Couldn't record the speakers: " + pulse.error_text());
        pa_stream_set_read_callback(stream, on_read, ctx.get());
        pa_stream_set_state_callback(stream, on_stream_state, ctx.get());
        pa_buffer_attr attr;
        // All 0xFF bytes make every field (uint32_t)-1, which the server reads as its default.
        std::memset(&attr, 0xFF, sizeof attr);  // the server's defaults ...
        // 20 ms in the sink's spec: 48000 Hz stereo S16 gives 960 frames of 4 bytes, 3840 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &q.spec));  // ... with 20 ms reads
        // ADJUST_LATENCY lets fragsize set the latency; START_CORKED holds back data until the
        // uncork below.
        if (pa_stream_connect_record(stream, q.monitor.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED)) <
            0) {
            const std::string err = pulse.error_text();
            pa_stream_unref(stream);
            return fail("Couldn't record the speakers: " + err);
        }
        while (pa_stream_get_state(stream) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(pulse.loop());
        bool started_ok = pa_stream_get_state(stream) == PA_STREAM_READY;
        if (started_ok) {
            // Uncorking starts the data flow; the callback wakes wait() when the operation ends.
            pa_operation* op = pa_stream_cork(stream, 0, [](pa_stream*, int, void* l) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            }, pulse.loop());
            started_ok = pulse.wait(op);
        }
        if (!started_ok) {
            const std::string err = pulse.error_text();
            // Callbacks are cleared before disconnecting so none reaches ctx, which is freed on
            // return.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            return fail("Couldn't record the speakers: " + err);
        }
    }

    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    {
        // Samples arrive on the loop thread while this thread only polls stop every 100 ms;
        // teardown clears the callbacks under the lock before the stream goes away.
        PulseConnection::Lock l(pulse.loop());
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    return {};
}

}  // namespace zarvel::clip_engine
