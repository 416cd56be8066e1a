// Saving a clip: 30 s of 1080p60 at 12 Mbit/s (45 MB in 1800 pictures, a key frame a second) with
// 30 s of 48 kHz stereo sound, from a replay ring to a finished clip file; next to a plain write of
// the same bytes (write + fsync), and the save without sound.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "desktop/src/clips/clip_save.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarvel;

constexpr int kPictures = 1800;
// 12,000,000 / 8 / 60 = 25,000 bytes per picture, and 1800 pictures make 45,000,000 bytes.
constexpr std::size_t kBytesPerPicture = 12'000'000 / 8 / 60;

fs::path bench_folder() {
    // One temporary folder per process, made on the first call.
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/zarvel-bench-clips-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return dir;
}

clip_engine::ClipEngine filled_engine(bool sound) {
    clip_engine::ClipEngine e;
    e.settings.seconds = 30;
    // The start lies 31 s back, one second more than the 30 s setting.
    e.started = std::chrono::steady_clock::now() - std::chrono::seconds(31);
    e.stop = std::make_shared<std::atomic<bool>>(false);
    e.ring = std::make_shared<Poisonable<clip_engine::ClipRing>>();
    e.recording = std::make_unique<Poisonable<std::optional<clip_engine::RecordingHandle>>>();
    auto ring = e.ring->lock();
    (*ring)->sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78};
    (*ring)->pps = {0x68, 0xeb, 0xe3, 0xcb};
    (*ring)->width = 1920;
    (*ring)->height = 1080;
    // The fixed seed makes every run fill the same random bytes.
    std::mt19937 random(7);
    // Pictures are 16,667 µs apart starting at 1 s (60 a second), so the last is at 30,983,933 µs.
    // Every 60th picture is a key frame, 30 in all.
    for (int i = 0; i < kPictures; ++i) {
        auto data = std::make_shared<std::vector<std::uint8_t>>(kBytesPerPicture);
        for (auto& b : *data) b = static_cast<std::uint8_t>(random());
        (*ring)->video.push_back({data, 1'000'000 + i * 16'667LL, i % 60 == 0});
    }
    if (sound) {
        (*ring)->sample_rate = 48000;
        // 3000 blocks 10 ms apart make 30 s. 960 samples per 10 ms at 48 kHz is 480 per channel,
        // for two channels.
        for (int i = 0; i < 3000; ++i) {
            clip_engine::ClipAudioBlock b;
            b.micros = 1'000'000 + i * 10'000LL;
            b.samples.resize(960);
            for (std::size_t k = 0; k < b.samples.size(); ++k) b.samples[k] = static_cast<std::int16_t>((k * 97 + i) % 4000);
            (*ring)->audio.push_back(std::move(b));
        }
    }
    return e;
}

void save(benchmark::State& state, bool sound) {
    auto engine = filled_engine(sound);
    for (auto _ : state) {
        auto saved = clips::write_clip(engine, bench_folder(), "Bench");
        // A failed save ends the run as an error.
        if (!saved) state.SkipWithError(saved.error().c_str());
        // Deleting the file is kept out of the timing.
        state.PauseTiming();
        if (saved) fs::remove(saved->path);
        state.ResumeTiming();
    }
    // Only video bytes count, so the with-sound and without-sound rates share one measure.
    state.SetBytesProcessed(state.iterations() * kPictures * static_cast<std::int64_t>(kBytesPerPicture));
}

void BM_SaveClip(benchmark::State& state) { save(state, true); }
void BM_SaveClipWithoutSound(benchmark::State& state) { save(state, false); }

void BM_PlainWriteOfTheSameBytes(benchmark::State& state) {
    auto engine = filled_engine(false);
    // The ring stays locked for the whole benchmark, and the same samples are written on every
    // iteration.
    auto ring = engine.ring->lock();
    const fs::path path = bench_folder() / "plain.bin";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Writes the video samples one by one, the same 45,000,000 bytes the save counts, then
        // fsyncs before closing.
        for (const auto& s : (*ring)->video)
            if (::write(fd, s.data->data(), s.data->size()) < 0) state.SkipWithError("write failed");
        ::fsync(fd);
        ::close(fd);
        // Removing the file is kept out of the timing, like in save.
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kPictures * static_cast<std::int64_t>(kBytesPerPicture));
}

// Real time is used so that waiting for fsync and the disk is counted.
BENCHMARK(BM_SaveClip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveClipWithoutSound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
