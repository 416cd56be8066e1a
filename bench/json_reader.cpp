// The strict JSON reader next to the JSON library's own parser on the same texts: a command's
// arguments, a session record, and a large array of records.
#include <string>

#include <benchmark/benchmark.h>

#include "common/json.hpp"

namespace {

using zarvel::json::Json;

std::string records_text(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i) text += ',';
        text += R"({"user_id":"8a0e7b3c-0d1f-4c39-9a5e-6b1d2c3e4f50","handle":"player)" + std::to_string(i) +
                R"(","display_name":"Player \u00e9 )" + std::to_string(i) + R"(","flags":[1,2,3],"score":12.5})";
    }
    return text + "]";
}

const std::string kArgs = R"({"request":{"method":"GET","path":"/v1/zarvel/me","body":null,"headers":{"x":"y"}}})";
const std::string kSession =
    R"({"user":{"user_id":"8a0e7b3c-0d1f-4c39-9a5e-6b1d2c3e4f50","handle":"h","display_name":"D"},)"
    R"("token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","expires":1766000000})";
const std::string kRecords = records_text(1000);

const std::string& text_for(int which) { return which == 0 ? kArgs : which == 1 ? kSession : kRecords; }

void strict_reader(benchmark::State& state) {
    const std::string& text = text_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto v = zarvel::json::parse_strict(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void library_parser(benchmark::State& state) {
    const std::string& text = text_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto v = Json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

// 0: command arguments, 1: a session record, 2: 1000 records (about 150 kB)
BENCHMARK(strict_reader)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(library_parser)->Arg(0)->Arg(1)->Arg(2);
