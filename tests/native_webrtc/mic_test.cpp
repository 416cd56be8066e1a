// Microphone choice, configuration cost, sample conversion, the bounded capture channel, and the
// worker's set-up failures over a scripted device layer.
#include <gtest/gtest.h>

#include <cstring>

#include "desktop/src/native_webrtc/audio_worker.hpp"
#include "desktop/src/native_webrtc/mic.hpp"

namespace zarvel::native_webrtc {
namespace {

// Play succeeds when play_error is empty and otherwise fails with that text, so a test can let the
// build succeed and make only the start of the stream fail.
struct FakeStream : CaptureStream {
    std::string play_error;
    Status play() override { return play_error.empty() ? Status{} : fail(play_error); }
};

// A scripted device layer: each query returns the field a test has set, and build keeps a record
// of every attempt so the test can check the order and shape of the worker's retries afterwards.
struct FakeLayer : MicLayer {
    std::vector<MicDevice> devices;
    std::optional<MicDevice> default_device;
    std::string list_error;
    std::vector<InputRange> device_ranges;
    Result<InputConfig> config = InputConfig{};
    // An empty optional here means the caller asked for no fixed buffer size.
    std::vector<std::optional<std::uint32_t>> builds;  // buffer sizes asked for
    std::vector<SampleFormat> build_formats;
    // The number of build calls, counted from the first, that fail with "device busy" before
    // builds start to succeed.
    int failing_builds = 0;
    std::string play_error;
    // Holds the sample callback from the last successful build only; a failed build leaves it
    // untouched.
    MicData data;

    Result<std::vector<MicDevice>> inputs() override {
        if (!list_error.empty()) return fail(list_error);
        return devices;
    }
    std::optional<MicDevice> default_input() override { return default_device; }
    Result<std::vector<InputRange>> ranges(const MicDevice&) override { return device_ranges; }
    Result<InputConfig> default_config(const MicDevice&) override { return config; }
    Result<std::unique_ptr<CaptureStream>> build(const MicDevice&, const InputConfig& c,
                                                 std::optional<std::uint32_t> frames, MicData d, MicError) override {
        // The attempt is recorded before the failure check, so failed builds still show up in
        // builds and build_formats.
        builds.push_back(frames);
        build_formats.push_back(c.format);
        if (failing_builds > 0) {
            --failing_builds;
            return fail("device busy");
        }
        data = std::move(d);
        auto s = std::make_unique<FakeStream>();
        s->play_error = play_error;
        return std::unique_ptr<CaptureStream>(std::move(s));
    }
};

// Two devices share the name "Headset", which tests how duplicate names get distinct ids; the
// default is the second of them, so a fallback to the default can be told apart from a match on
// the first.
TEST(NativeMic, DeviceChoice) {
    FakeLayer l;
    l.devices = {{"Microphone (USB Audio Device)", "usb"}, {"Headset", "h1"}, {"Headset", "h2"},
                 {"  Spaced ", "sp"}, {"¡¿", "odd"}, {std::nullopt, "nameless"}};
    l.default_device = MicDevice{"Headset", "h2"};
    // Each pair is a requested id and the handle it must resolve to. The first "Headset" takes the
    // plain id and the second takes "audio-input-2-headset". A name with no letters or digits
    // leaves only the bare "audio-input-" prefix. A name given exactly, or in lower case, also
    // matches. A missing id falls back to the default device h2.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"audio-input-microphone-usb-audio-device", "usb"},
        {"audio-input-headset", "h1"},
        {"audio-input-2-headset", "h2"},
        {"headset", "h1"},
        {"Headset", "h1"},
        {"  Spaced ", "sp"},
        {"audio-input-", "odd"},
        {std::nullopt, "h2"},
        {"   ", "h2"},  // white space only counts as no id
    };
    for (const auto& [id, handle] : cases) {
        auto d = choose_native_microphone(l, id);
        ASSERT_TRUE(d) << id.value_or("<none>");
        EXPECT_EQ(d->handle, handle) << id.value_or("<none>");
    }
    // A leading space on a prefixed id is not trimmed, so nothing matches and an error is returned
    // instead of a fallback to the default.
    EXPECT_EQ(choose_native_microphone(l, std::string(" audio-input-headset")).error(),
              "Selected native microphone is not available");
    // A listing failure is reported with its cause even when a specific id was asked for.
    l.list_error = "no server";
    EXPECT_EQ(choose_native_microphone(l, std::string("x")).error(), "Unable to enumerate native microphones: no server");
    // With no id, the failed listing does not surface; a missing default gives the no-device
    // sentence instead.
    l.default_device.reset();
    EXPECT_EQ(choose_native_microphone(l, std::nullopt).error(), "No native microphone input device was found");
    l.list_error.clear();
    // Once listing works and no default exists, the first listed device is used.
    EXPECT_EQ(choose_native_microphone(l, std::nullopt)->handle, "usb");
    // Sixty upper-case letters come out lower-cased and cut to 48 characters.
    EXPECT_EQ(native_microphone_slug(std::string(60, 'A')), std::string(48, 'a'));
}

TEST(NativeMic, ConfigurationByCost) {
    FakeLayer l;
    MicDevice d{"m", "m"};
    // The first range is stereo f32, the second mono i16 and the third mono u8; all three include
    // 48000 Hz. The mono i16 range wins on cost.
    l.device_ranges = {{2, 8000, 96000, SampleFormat::f32}, {1, 8000, 48000, SampleFormat::i16},
                       {1, 44100, 48000, SampleFormat::u8}};
    auto c = choose_native_mic_config(l, d);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->format, SampleFormat::i16);
    EXPECT_EQ(c->channels, 1);
    EXPECT_EQ(c->rate, 48000u);
    // Both ranges are mono at 48000 Hz. The result shows that i32 and i8 cost the same, and a tie
    // goes to the earlier range.
    l.device_ranges = {{1, 48000, 48000, SampleFormat::i32}, {1, 48000, 48000, SampleFormat::i8}};
    EXPECT_EQ(choose_native_mic_config(l, d)->format, SampleFormat::i32);  // equal costs: the first
    l.device_ranges = {{6, 48000, 48000, SampleFormat::f32}, {2, 48000, 48000, SampleFormat::i8}};
    EXPECT_EQ(choose_native_mic_config(l, d)->channels, 2);  // 16 + 10 < 6 x 16 + 128
    // No range reaches 48000 Hz here, and the result lands on 44100, which is both the range's
    // upper end and the default config's rate.
    l.device_ranges = {{1, 8000, 44100, SampleFormat::f32}};
    l.config = InputConfig{44100, 2, SampleFormat::i16};
    EXPECT_EQ(choose_native_mic_config(l, d)->rate, 44100u);
    // With the same range, a failure to read the default config is reported with its cause, so
    // that path does read the default config.
    l.config = fail("gone");
    EXPECT_EQ(choose_native_mic_config(l, d).error(), "Unable to read native microphone config: gone");
}

// Copies the values' in-memory bytes, in native byte order, into a byte vector shaped like what a
// device callback delivers.
template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// Integer formats map onto -1..1. Signed extremes give -1 and 1 (i16 -32768 and 32767, i8 -128),
// unsigned 0 gives -1 and the maximum gives 1, and i32 2^30 gives 0.5. A float above 1, such as
// 2.0, is clamped to 1.
TEST(NativeMic, SampleConversion) {
    EXPECT_EQ(native_mic_block(bytes_of<std::int16_t>({-32768, 32767}), SampleFormat::i16, 1),
              (std::vector<float>{-1.0f, 1.0f}));
    EXPECT_EQ(native_mic_block(bytes_of<std::int8_t>({-128, 0}), SampleFormat::i8, 1), (std::vector<float>{-1.0f, 0.0f}));
    EXPECT_EQ(native_mic_block(bytes_of<std::uint8_t>({255, 0}), SampleFormat::u8, 1), (std::vector<float>{1.0f, -1.0f}));
    EXPECT_EQ(native_mic_block(bytes_of<float>({2.0f, -0.25f}), SampleFormat::f32, 1), (std::vector<float>{1.0f, -0.25f}));
    EXPECT_EQ(native_mic_block(bytes_of<double>({0.5}), SampleFormat::f64, 1), (std::vector<float>{0.5f}));
    EXPECT_FLOAT_EQ(native_mic_block(bytes_of<std::int32_t>({1 << 30}), SampleFormat::i32, 1)[0], 0.5f);
    EXPECT_FLOAT_EQ(native_mic_block(bytes_of<std::uint16_t>({65535}), SampleFormat::u16, 1)[0], 1.0f);
    // Seven samples of two channels: three pairs averaged and the last sample alone, clamped.
    auto block = native_mic_block(bytes_of<float>({0.2f, 0.4f, -1.0f, 1.0f, 0.5f, 0.5f, 3.0f}), SampleFormat::f32, 2);
    // Seven samples over two channels give ceil(7/2) = 4 output samples.
    ASSERT_EQ(block.size(), 4u);
    // (0.2 + 0.4) / 2 = 0.3, and the pair (-1, 1) averages to 0; the trailing 3.0 stands alone and
    // clamps to 1.
    EXPECT_FLOAT_EQ(block[0], 0.3f);
    EXPECT_FLOAT_EQ(block[1], 0.0f);
    EXPECT_FLOAT_EQ(block[3], 1.0f);
    // An empty byte span yields an empty block.
    EXPECT_TRUE(native_mic_block({}, SampleFormat::f32, 2).empty());
}

// native_mic_input returns the callback a stream would run: it converts each byte block and sends
// it through the channel, which this test shows holds 16 blocks.
TEST(NativeMic, ChannelDropsWhenFullAndClosesWithoutSenders) {
    auto channel = std::make_shared<MicChannel>();
    auto transport = std::make_shared<NativeRtcTransport>();
    auto sender = std::make_shared<MicChannel::Sender>(channel);
    auto input = native_mic_input(SampleFormat::f32, 1, sender, transport);
    // From here the callback holds the only Sender, so the channel stays open exactly as long as
    // input lives.
    sender.reset();
    const auto one = bytes_of<float>({0.1f});
    // Seventeen one-sample blocks: the first 16 fill the channel and the seventeenth is dropped
    // and counted.
    for (int i = 0; i < 17; ++i) input(one);
    EXPECT_EQ((*transport->stats.lock())->audio_dropped_frames, 1u);
    std::vector<float> block;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(channel->receive(block, std::chrono::milliseconds(1)), MicChannel::Received::block);
    // The queue is empty but a sender still exists, so receive waits out its timeout instead of
    // reporting closed.
    EXPECT_EQ(channel->receive(block, std::chrono::milliseconds(1)), MicChannel::Received::timeout);
    input = nullptr;  // the stream's callback held the last sender
    EXPECT_EQ(channel->receive(block, std::chrono::milliseconds(1)), MicChannel::Received::closed);
}

// The layer the factory lends to the worker; run points it at a test-owned FakeLayer before each
// worker call.
FakeLayer* g_layer = nullptr;
// The factory hands the worker a fresh forwarding wrapper each time. The worker can own and
// destroy that object, while the FakeLayer it forwards to outlives the call and can be inspected
// afterwards.
std::unique_ptr<MicLayer> give_layer() {
    struct Borrowed : MicLayer {
        Result<std::vector<MicDevice>> inputs() override { return g_layer->inputs(); }
        std::optional<MicDevice> default_input() override { return g_layer->default_input(); }
        Result<std::vector<InputRange>> ranges(const MicDevice& d) override { return g_layer->ranges(d); }
        Result<InputConfig> default_config(const MicDevice& d) override { return g_layer->default_config(d); }
        Result<std::unique_ptr<CaptureStream>> build(const MicDevice& d, const InputConfig& c,
                                                     std::optional<std::uint32_t> f, MicData data, MicError e) override {
            return g_layer->build(d, c, f, std::move(data), std::move(e));
        }
    };
    return std::make_unique<Borrowed>();
}

// Accepts and discards every sample; the transport only needs some audio track for the worker to
// run.
struct NullTrack : SampleTrack {
    Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override { return {}; }
};

TEST(NativeMicWorker, SetUpFailuresEndTheWorkerWithTheirSentence) {
    set_mic_layer_factory(&give_layer);
    // Runs the worker synchronously on a fresh transport with audio enabled, then returns a copy
    // of its stats once the worker has returned.
    auto run = [](FakeLayer& layer) {
        g_layer = &layer;
        auto t = std::make_shared<NativeRtcTransport>();
        t->audio_track = std::make_shared<NullTrack>();
        t->audio_enabled = true;
        native_audio_worker(t);  // returns: every case below ends it
        return **t->stats.lock();
    };
    FakeLayer both;
    both.default_device = MicDevice{"m", "m"};
    both.device_ranges = {{1, 48000, 48000, SampleFormat::f32}};
    // The first attempt asks for 480 frames, which is 10 ms at 48000 Hz, and the retry asks for no
    // fixed size. Both fail, so the recorded error carries the second failure's cause.
    both.failing_builds = 2;
    auto s = run(both);
    EXPECT_EQ(s.last_error, "Unable to start native microphone stream: device busy");
    EXPECT_EQ(both.builds, (std::vector<std::optional<std::uint32_t>>{480u, std::nullopt}));

    FakeLayer play;
    play.default_device = MicDevice{"m", "m"};
    play.device_ranges = {{1, 48000, 48000, SampleFormat::f32}};
    // The build succeeds but starting the stream fails, and that failure ends the worker with its
    // own sentence.
    play.play_error = "suspended";
    EXPECT_EQ(run(play).last_error, "Unable to play native microphone stream: suspended");

    // A 24-bit device: recorded, and the worker ends at its first receive (no sender is left).
    FakeLayer wide;
    wide.default_device = MicDevice{"m", "m"};
    wide.device_ranges = {{1, 48000, 48000, SampleFormat::i24}};
    s = run(wide);
    EXPECT_EQ(s.last_error, "Unsupported native microphone sample format: i24");
    // The stream is built as f32 even though the device range is i24.
    EXPECT_EQ(wide.build_formats, std::vector<SampleFormat>{SampleFormat::f32});

    FakeLayer none;
    // An empty layer has no default and no devices, so the worker ends with the no-device
    // sentence.
    EXPECT_EQ(run(none).last_error, "No native microphone input device was found");
    // The factory is cleared so no later test reaches give_layer through a g_layer that points at
    // a destroyed layer.
    set_mic_layer_factory(nullptr);
}

}  // namespace
}  // namespace zarvel::native_webrtc
