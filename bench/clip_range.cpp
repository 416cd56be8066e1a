// Clip range serving next to a plain read of the same file: 1 MiB ranges (answered as bytes) and
// 8 MiB ranges (answered as a stream read in 64 KiB pieces, as the web view takes it) of a 64 MiB clip.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/src/clips/clip_media.hpp"
#include "desktop/src/clips/clip_names.hpp"

namespace fs = std::filesystem;
namespace clips = zarvel::clips;

namespace {

// 64 MiB is a whole multiple of both range sizes, so no range ever runs past the end.
constexpr std::uint64_t kClipBytes = 64ull << 20;

const fs::path& clip_file() {
    // Made once: a fresh temporary folder is set as HOME and XDG_RUNTIME_DIR before clips_folder()
    // is called. The clip inside it is written as 64 copies of one 1 MiB patterned block.
    static const fs::path file = [] {
        char tmpl[] = "/tmp/zarvel-bench-clips-XXXXXX";
        const fs::path home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        const fs::path folder = clips::clips_folder();
        fs::create_directories(folder);
        const fs::path f = folder / "Bench Clip.mp4";
        std::ofstream out(f, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        for (std::uint64_t i = 0; i < kClipBytes / block.size(); ++i) out.write(block.data(), block.size());
        // The output stream closes when the lambda returns, so the file is complete before its
        // first use.
        return f;
    }();
    return file;
}

void served(benchmark::State& state) {
    (void)clip_file();
    // The argument is in MiB: 1 gives 1,048,576 bytes.
    const std::uint64_t span = static_cast<std::uint64_t>(state.range(0)) << 20;
    std::vector<char> piece(64 * 1024);
    std::uint64_t at = 0;
    for (auto _ : state) {
        clips::ClipRequest req;
        req.method = "GET";
        req.uri = "zarclip://localhost/Bench%20Clip.mp4";
        // The range end is inclusive, so at 0 with 1 MiB this asks for bytes=0-1048575. "%20"
        // stands for the space in the file name.
        req.headers = {{"Range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + span - 1)},
                       {"Origin", "zarvel://localhost"}};
        auto r = clips::serve_clip_media(std::move(req));
        if (r.status != 206) state.SkipWithError("not a partial answer");
        // A stream answer is drained 64 KiB at a time until a read returns nothing or fails.
        if (r.stream) {
            while (true) {
                auto n = r.stream->read(piece);
                if (!n || *n == 0) break;
                benchmark::DoNotOptimize(piece.data());
            }
        }
        benchmark::DoNotOptimize(r.body.data());
        // Moves to the next range and wraps at 64 MiB, giving 64 positions for 1 MiB and 8 for 8
        // MiB.
        at = (at + span) % kClipBytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * span));
}

void plain_read(benchmark::State& state) {
    const std::uint64_t span = static_cast<std::uint64_t>(state.range(0)) << 20;
    std::vector<char> piece(64 * 1024);
    std::uint64_t at = 0;
    for (auto _ : state) {
        // The file is opened again on each iteration.
        const int fd = ::open(clip_file().c_str(), O_RDONLY | O_CLOEXEC);
        for (std::uint64_t done = 0; done < span;) {
            const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at + done));
            // Stops early at end of file or on an error.
            if (n <= 0) break;
            benchmark::DoNotOptimize(piece.data());
            done += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        at = (at + span) % kClipBytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * span));
}

}  // namespace

BENCHMARK(served)->Arg(1)->Arg(8);
BENCHMARK(plain_read)->Arg(1)->Arg(8);
