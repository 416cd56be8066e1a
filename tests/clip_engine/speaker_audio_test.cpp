/*
 * Checks how speaker sound reaches the clip ring: device callbacks of 16-bit or float samples
 * become 16-bit stereo blocks, rates other than 44.1 and 48 kHz are resampled to 48 kHz, blocks
 * are stamped and old ones dropped, and a poisoned ring takes nothing. Then, against a PulseAudio
 * server that the test starts itself, clip_audio_thread records a tone played into a null sink and
 * refuses a 24-bit sink. External programs are run through fork and execv, with an optional pipe
 * feeding their standard input.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "desktop/src/clip_engine/speaker_audio.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::clip_engine {
namespace {

using namespace std::chrono_literals;

// Builds a callback context for a device of the given channel count and rate, starting now, with
// 10,000,000 as the window and the target rate taken from clip_target_rate, on a fresh ring unless
// one is passed in.
ClipSpeakerContext context(std::size_t channels, std::uint32_t rate, SharedRing ring = nullptr) {
    if (!ring) ring = std::make_shared<Poisonable<ClipRing>>();
    return ClipSpeakerContext{std::chrono::steady_clock::now(), ring, 10'000'000, channels, rate,
                              clip_target_rate(rate)};
}

// Expects exactly one block and returns its samples, or an empty vector when there is none, so the
// comparison that follows fails instead of reading past the end.
std::vector<std::int16_t> only_block(const ClipSpeakerContext& ctx) {
    auto r = ctx.ring->lock();
    EXPECT_EQ((*r)->audio.size(), 1u);
    return (*r)->audio.empty() ? std::vector<std::int16_t>{} : (*r)->audio.front().samples;
}

// Conversion costs one step: 32767 becomes 32766 and 1 becomes 0; float 2.0 is clamped to full
// scale and -0.5 gives -16383; a mono sample is written to both channels; from 5.1 frames only the
// first two channels are kept, so the 13 samples give two frames and the 13th sample is dropped.
TEST(SpeakerBlocks, SamplesBecomeStereo16BitWithOneStepLost) {
    // 16-bit: full scale loses one step, 1 becomes 0
    auto i16 = context(2, 48000);
    const std::int16_t in[] = {32767, -32768, 1, -1, 16384, -16384};
    clip_speaker_input_i16(i16, in);
    EXPECT_EQ(only_block(i16), (std::vector<std::int16_t>{32766, -32767, 0, 0, 16383, -16383}));
    // float: clamped, NaN is silence; mono doubles
    auto mono = context(1, 44100);
    const float f[] = {2.0f, -0.5f, NAN};
    clip_speaker_input_f32(mono, f);
    EXPECT_EQ(only_block(mono), (std::vector<std::int16_t>{32767, 32767, -16383, -16383, 0, 0}));
    // 5.1 keeps the first two channels; a partial frame is left out
    auto six = context(6, 48000);
    const std::int16_t s51[] = {100, 200, 9, 9, 9, 9, 300, 400, 9, 9, 9, 9, 5};
    clip_speaker_input_i16(six, s51);
    auto b = only_block(six);
    EXPECT_EQ(b, (std::vector<std::int16_t>{99, 199, 299, 399}));
    // shorter than one frame: nothing stored
    auto empty = context(6, 48000);
    clip_speaker_input_i16(empty, std::span<const std::int16_t>(s51, 3));
    EXPECT_TRUE((*empty.ring->lock())->audio.empty());
}

// 96 kHz and 88.2 kHz are halved and cut to 48 kHz, and 441 frames at 22.05 kHz become 960. In the
// ramp, rate 1 to 2 puts (500, 0) halfway between (0, 100) and (1000, -100), then holds the last
// frame.
TEST(SpeakerBlocks, OtherRatesAreResampledTo48k) {
    struct Case {
        std::uint32_t from, to;
        std::size_t frames_in, frames_out;
    };
    for (const auto& c : std::vector<Case>{{96000, 48000, 1000, 500}, {22050, 48000, 441, 960}, {88200, 48000, 882, 480}}) {
        std::vector<std::int16_t> in(c.frames_in * 2, 7);
        EXPECT_EQ(resample_stereo_i16(in, c.from, c.to).size(), c.frames_out * 2) << c.from;
    }
    // linear interpolation between neighbours, the last frame held
    const std::vector<std::int16_t> ramp = {0, 100, 1000, -100};
    EXPECT_EQ(resample_stereo_i16(ramp, 1, 2), (std::vector<std::int16_t>{0, 100, 500, 0, 1000, -100, 1000, -100}));
    EXPECT_EQ(clip_target_rate(44100), 44100u);
    EXPECT_EQ(clip_target_rate(48000), 48000u);
    EXPECT_EQ(clip_target_rate(22050), 48000u);
    EXPECT_EQ(clip_target_rate(88200), 48000u);
    // a 96 kHz device gives 48 kHz blocks through the callback
    auto ctx = context(2, 96000);
    std::vector<std::int16_t> in(2000, 1000);
    clip_speaker_input_i16(ctx, in);
    EXPECT_EQ(only_block(ctx).size(), 1000u);
}

TEST(SpeakerBlocks, BlocksAreStampedAtTheirStartAndOldOnesLeave) {
    auto ring = std::make_shared<Poisonable<ClipRing>>();
    // The context started 20 s ago with a window of 5 s, so stored times are micros since then and
    // "now" is about 20,000,000.
    ClipSpeakerContext ctx{std::chrono::steady_clock::now() - 20s, ring, 5'000'000, 2, 48000, 48000};
    {
        auto r = ring->lock();
        (*r)->audio.push_back({std::vector<std::int16_t>(2, 0), 12'000'000});  // older than 20 - 5 - 2 s
        (*r)->audio.push_back({std::vector<std::int16_t>(2, 0), 14'000'000});
    }
    // 48,000 stereo frames are one second at 48 kHz, so the block is stamped about 1 s before now.
    store_clip_audio_block(ctx, std::vector<std::int16_t>(48000 * 2, 1));  // one second
    auto r = ring->lock();
    ASSERT_EQ((*r)->audio.size(), 2u);
    EXPECT_EQ((*r)->audio.front().micros, 14'000'000);
    // [now - 1 s, now]: now is just past 20 s
    EXPECT_GE((*r)->audio.back().micros, 19'000'000);
    EXPECT_LT((*r)->audio.back().micros, 19'500'000);
}

// A poisoned ring cannot be locked, so the callback has nowhere to put the block and drops it.
TEST(SpeakerBlocks, PoisonedRingDiscardsTheBlock) {
    auto ctx = context(2, 48000);
    ctx.ring->poison();
    const std::int16_t in[] = {1, 2};
    clip_speaker_input_i16(ctx, in);  // no crash, nothing stored
    EXPECT_FALSE(ctx.ring->lock().has_value());
}

// ---- The sound server

int run_program(const std::string& path, std::vector<std::string> args, const std::string* input = nullptr) {
    int pipefd[2] = {-1, -1};
    if (input && ::pipe(pipefd) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (input) {
            ::dup2(pipefd[0], 0);
            ::close(pipefd[0]);
            ::close(pipefd[1]);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent closes the read end so that the child alone holds it, then writes until
    // everything is sent or a write fails.
    if (input) {
        ::close(pipefd[0]);
        std::size_t off = 0;
        while (off < input->size()) {
            const ssize_t n = ::write(pipefd[1], input->data() + off, input->size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(pipefd[1]);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A sound server of the test's own with one null sink at 48 kHz, under a private HOME.
class PulseServer {
public:
    // env_ holds PULSE_SERVER with no value for the server's lifetime, so clients look for the
    // local server that start() runs.
    PulseServer() : env_("PULSE_SERVER", std::nullopt) {}
    // Returns false if pulseaudio is not installed. Otherwise it starts a daemon that loads no
    // default script, never exits when idle, uses no shared memory, listens on the unix socket and
    // has one 48 kHz stereo s16le null sink named test.
    bool start() {
        if (::access("/usr/bin/pulseaudio", X_OK) != 0) return false;
        return run_program("/usr/bin/pulseaudio",
                           {"pulseaudio", "-D", "-n", "--exit-idle-time=-1", "--disable-shm=yes",
                            "--load=module-native-protocol-unix",
                            "--load=module-null-sink sink_name=test rate=48000 channels=2 format=s16le"}) == 0;
    }
    // Kills the daemon when the test ends, even after a failed assertion.
    ~PulseServer() { run_program("/usr/bin/pulseaudio", {"pulseaudio", "--kill"}); }

private:
    test::ScopedEnv env_;
};

// A private HOME keeps the server's runtime files apart from the user's. The first call runs
// before any server is up and must fail at once with the no-speakers message.
TEST(SpeakerCapture, NullSinkToneGives48kBlocksAndNoServerGivesNoSound) {
    test::PrivateHome home;
    auto ring = std::make_shared<Poisonable<ClipRing>>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::chrono::steady_clock::now();
    {  // no server
        auto r = clip_audio_thread(10, started, stop, ring);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "No speakers or headphones to record");
    }
    PulseServer server;
    ASSERT_TRUE(server.start()) << "pulseaudio did not start";

    // 5 s of a 1 kHz tone at half scale, played into the null sink while the thread records
    std::string tone;
    // 5 s of a 1 kHz sine at amplitude 16384, with each sample written twice, for left and right,
    // as raw s16le bytes for pacat.
    for (int i = 0; i < 48000 * 5; ++i) {
        const auto v = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 1000 * i / 48000.0));
        for (int c = 0; c < 2; ++c) tone.append(reinterpret_cast<const char*>(&v), 2);
    }
    std::thread player([&] {
        run_program("/usr/bin/pacat", {"pacat", "--playback", "-d", "test", "--rate=48000", "--channels=2",
                                       "--format=s16le", "--raw", "--latency-msec=20"},
                    &tone);
    });
    Status result;
    std::thread recorder([&] { result = clip_audio_thread(10, started, stop, ring); });
    // a fresh null sink renders its first 2 s as one block: record past it
    std::this_thread::sleep_for(3500ms);
    const auto stop_at = std::chrono::steady_clock::now();

    stop->store(true);
    recorder.join();
    // Setting the flag must end the recording within 400 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 400ms);
    player.join();
    ASSERT_TRUE(result.has_value()) << result.error();

    std::optional<Poisonable<ClipRing>::Guard> r = ring->lock();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->sample_rate, 48000u);
    ASSERT_GT((*r)->audio.size(), 10u);
    std::int16_t peak = 0;
    std::size_t frames = 0;
    std::int64_t last = -1;
    for (const auto& b : (*r)->audio) {
        EXPECT_EQ(b.samples.size() % 2, 0u);
        EXPECT_GE(b.micros, last - 50'000);  // stamped in order (callback jitter aside)
        last = b.micros;
        frames += b.samples.size() / 2;
        for (auto s : b.samples) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s)));
    }
    // The tone peaks at 16384, less the one step lost in conversion, so the peak must be in
    // 12000..17000.
    EXPECT_GT(peak, 12000) << "the tone was not heard";
    EXPECT_LT(peak, 17000);
    EXPECT_GT(frames, 48000u) << (*r)->audio.size() << " blocks from " << (*r)->audio.front().micros << " to "
                              << (*r)->audio.back().micros;  // more than a second of sound

    // a 24-bit default sink: no sound, with the format named; the debug line names the device
    r = std::nullopt;
    // Adds a 96 kHz s24le null sink described as Deep and makes it the default, so the next
    // recording finds a format it does not take.
    ASSERT_EQ(run_program("/usr/bin/pactl", {"pactl", "load-module", "module-null-sink", "sink_name=deep", "format=s24le",
                                             "rate=96000", "sink_properties=device.description=Deep"}),
              0);
    ASSERT_EQ(run_program("/usr/bin/pactl", {"pactl", "set-default-sink", "deep"}), 0);
    // Sets the debug variable so that the device line is printed to stderr, which is captured
    // around the call.
    test::ScopedEnv debug("ZARVEL_CLIP_DEBUG", "");
    stop->store(false);
    testing::internal::CaptureStderr();
    auto deep = clip_audio_thread(10, started, stop, ring);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "Unsupported speaker sample format s24le");
    EXPECT_EQ(err.rfind("[clips] recording Deep at {channels: 2, sample_rate: 96000", 0), 0u) << err;
}

}  // namespace
}  // namespace zarvel::clip_engine
