// The Core request proof (the device key's signature over method, path and time) next to bare
// libsodium signing the same message with the same key.
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/src/api/device_key.hpp"

namespace api = zarvel::api;

namespace {

// A data and configuration folder of the benchmark's own, so that the device key (and the master key
// file that protects it) are made there and no keyring is asked.
void private_folders() {
    static const bool done = [] {
        char tmpl[] = "/tmp/zarvel-bench-signing-XXXXXX";
        const std::filesystem::path root = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        return true;
    }();
    (void)done;
}

void request_proof(benchmark::State& state) {
    private_folders();
    if (!api::sign_request_proof("GET", "/v1/zarvel/me")) {
        state.SkipWithError("no device key");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(api::sign_request_proof("GET", "/v1/zarvel/rooms/abc?limit=20"));
}

void bare_sign(benchmark::State& state) {
    if (sodium_init() < 0) return;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    const std::string message = api::proof_message("GET", "/v1/zarvel/rooms/abc?limit=20", 1766000000);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    for (auto _ : state) {
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), sk.data());
        benchmark::DoNotOptimize(sig.data());
    }
}

}  // namespace

BENCHMARK(request_proof);
BENCHMARK(bare_sign);
