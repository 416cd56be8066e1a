// The asset lookup of the front end's packed files: finding an entry, and finding and decoding it,
// next to bare brotli decoding the same stream.
#include <string_view>
#include <vector>

#include <brotli/decode.h>

#include <benchmark/benchmark.h>

#include "desktop/config/assets.hpp"

namespace config = zarvel::config;

namespace {

// The page, the largest packed file, and a path that is not there.
std::string_view path_for(int which) {
    // Computed once by a linear scan for the entry with the largest size; when sizes are equal,
    // the first one stays. The table must have at least one entry, since front() is read before
    // the scan.
    static const std::string_view largest = [] {
        const auto& table = config::frontend_asset_table();
        const config::AssetEntry* best = &table.entries.front();
        for (const auto& e : table.entries)
            if (e.size > best->size) best = &e;
        return best->path;
    }();
    // 0 gives the page, 1 gives the largest entry, and any other value gives a path expected to be
    // absent.
    return which == 0 ? std::string_view("/index.html") : which == 1 ? largest : std::string_view("/missing.js");
}

void find_entry(benchmark::State& state) {
    const auto& table = config::frontend_asset_table();
    const std::string_view path = path_for(static_cast<int>(state.range(0)));
    // With argument 2 this times a failed lookup.
    for (auto _ : state) benchmark::DoNotOptimize(config::find_asset(table, path));
}

void decode_entry(benchmark::State& state) {
    const auto& table = config::frontend_asset_table();
    const std::string_view path = path_for(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto d = config::decode_asset(table, path);
        bytes = d.bytes.size();
        benchmark::DoNotOptimize(d);
    }
    // Uses the decoded size from the last iteration, which is the same every time for a given
    // path.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void bare_brotli(benchmark::State& state) {
    const auto* e = config::find_asset(config::frontend_asset_table(), path_for(static_cast<int>(state.range(0))));
    if (!e) {
        state.SkipWithError("no such entry");
        return;
    }
    std::vector<std::uint8_t> out(e->size);
    for (auto _ : state) {
        // n is reset on each pass because the decoder writes the decoded length back into it.
        std::size_t n = out.size();
        BrotliDecoderDecompress(e->compressed.size(), e->compressed.data(), &n, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e->size));
}

}  // namespace

// Decoding is timed only for the two paths that exist.
BENCHMARK(find_entry)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(decode_entry)->Arg(0)->Arg(1);
BENCHMARK(bare_brotli)->Arg(0)->Arg(1);
