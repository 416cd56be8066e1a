// The files the program keeps for the signed-in account, on any bytes, in a data and configuration
// folder of the target's own (with a fixed master key file, and no session bus, so that nothing but
// the key file can seal or open). The first byte picks what the rest is:
//   0  the stored session file as it is
//   1  the clear session token, sealed and written into an otherwise sound session file
//   2  a protected key file (the device key, an account's encryption key)
// Each loads or is refused with a sentence, never crashes; a token reads back exactly as it was sealed.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "desktop/src/api/session_store.hpp"
#include "fuzz/check.hpp"
#include "platform/protect.hpp"

namespace fs = std::filesystem;
namespace api = zarvel::api;
namespace protect = zarvel::platform::protect;

namespace {

constexpr std::uint8_t kKey[protect::kKeyBytes] = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01,
    0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0, 0x02};

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const fs::path& session_file() {
    static const fs::path file = [] {
        char tmpl[] = "/tmp/zarvel-fuzz-stored-XXXXXX";
        const fs::path root = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        fs::create_directories(root / "config" / "user-protect");
        ::chmod((root / "config" / "user-protect").c_str(), 0700);
        const fs::path key = root / "config" / "user-protect" / "master-key";
        write_file(key, std::string_view(reinterpret_cast<const char*>(kKey), sizeof kKey));
        ::chmod(key.c_str(), 0600);
        auto path = api::session_file_path();
        ZARVEL_FUZZ_CHECK(path.has_value());
        fs::create_directories(path->parent_path());
        ::chmod(path->parent_path().c_str(), 0700);
        return *path;
    }();
    return file;
}

std::optional<api::StoredZarvelSession> load(std::string_view file_text) {
    write_file(session_file(), file_text);
    api::clear_session_cache();
    auto loaded = api::load_session();
    if (!loaded) {
        ZARVEL_FUZZ_CHECK(!loaded.error().empty());
        return std::nullopt;
    }
    return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0] % 3;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    (void)session_file();

    if (mode == 0) {
        auto s = load(rest);
        if (s && s->session_token) ZARVEL_FUZZ_CHECK(s->session_token->starts_with(api::kSessionTag));
    } else if (mode == 1) {
        const auto sealed = protect::seal_with_key(kKey, protect::KeySource::key_file, bytes);
        const zarvel::json::Json file = {{"user_id", "4f1c2a7e-1b2d-4c3e-9f00-123456789abc"},
                                         {"handle", "ann"},
                                         {"display_name", "Ann"},
                                         {"session_token", zarvel::base64_encode(sealed)}};
        auto s = load(zarvel::json::dump(file));
        if (s && s->session_token) ZARVEL_FUZZ_CHECK(*s->session_token == rest);
    } else {
        auto source = protect::blob_source(bytes);
        auto opened = protect::unprotect_bytes(bytes);
        if (opened) ZARVEL_FUZZ_CHECK(source.has_value());
        auto direct = protect::open_with_key(kKey, bytes);
        ZARVEL_FUZZ_CHECK(direct.has_value() == (opened.has_value() && source == protect::KeySource::key_file));
    }
    return 0;
}
