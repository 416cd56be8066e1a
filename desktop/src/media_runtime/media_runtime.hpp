#pragma once
// The media runtime folder: the five media programs this build carries, staged once per process into
// <local data>/Zarvel/media-runtime/<first 16 hex digits of the manifest's SHA-256>, and verified against
// the carried manifest on every call. The result keeps the two folders and the five programs open and
// share-locked; the programs are hashed through those very descriptors, and a caller starts a program
// from its descriptor (fexecve), so what runs is what was verified for as long as the result is held.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/result.hpp"

namespace zarvel::media_runtime {

namespace fs = std::filesystem;

inline constexpr std::size_t kProgramCount = 5;
inline constexpr std::uint32_t kScreenProtocol = 3;

// The carried programs, in the fixed order of staging, verification and handles.
enum class Program : std::size_t {
    screen_endpoint = 0,
    screen_worker = 1,
    screen_preview = 2,
    quality_endpoint = 3,
    quality_audio_worker = 4,
};
inline constexpr std::array<std::string_view, kProgramCount> kProgramNames = {
    "zarvel-screen-endpoint", "zarvel-screen-worker", "zarvel-screen-preview", "zarvel-quality-endpoint",
    "zarvel-quality-audio-worker"};

// What a build carries: the manifest text exactly as carried and the bytes of each program by name.
struct CarriedProgram {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};
struct Payload {
    std::string_view manifest;
    std::array<CarriedProgram, kProgramCount> programs;
};
// This build's payload (packed at build time).
const Payload& builtin_payload();

// The runtime folder's name: the first 16 lower-case hex digits of the manifest's SHA-256.
std::string runtime_folder_name(std::string_view manifest);

// A verified runtime folder with its 7 open descriptors: the media-runtime folder, the runtime folder,
// then the five programs in order. All are read-only, opened without following links and share-locked;
// releasing the record closes them.
class RuntimeDir {
public:
    RuntimeDir() = default;
    RuntimeDir(RuntimeDir&&) noexcept = default;
    RuntimeDir& operator=(RuntimeDir&&) noexcept = default;

    const fs::path& folder() const { return folder_; }
    int handle(std::size_t index) const { return handles_.at(index).get(); }
    int program_fd(Program p) const { return handles_.at(2 + static_cast<std::size_t>(p)).get(); }
    fs::path program_path(Program p) const { return folder_ / kProgramNames[static_cast<std::size_t>(p)]; }
    bool empty() const { return !handles_[0]; }
    // Whether the program's file still holds what was verified (same file, size and modification time).
    // A caller checks it right before it starts the program from program_fd().
    Status check_unchanged(Program p) const;

private:
    friend Result<RuntimeDir> verify_runtime_dir(const Payload&, const fs::path&);
    fs::path folder_;
    std::array<files::Fd, 7> handles_;
    struct Identity {
        std::uint64_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime_sec = 0, mtime_nsec = 0;
    };
    std::array<Identity, kProgramCount> identity_{};
};

// Checks a runtime folder against the payload's manifest.
Result<RuntimeDir> verify_runtime_dir(const Payload& payload, const fs::path& folder);

// Staging state: the folder that the first successful staging recorded; afterwards calls only verify.
class RuntimeStage {
public:
    // local_data gives the local application data folder (none: "No local app data folder").
    Result<RuntimeDir> ensure(const Payload& payload,
                              const std::function<std::optional<fs::path>()>& local_data);
    std::optional<fs::path> staged() const;

private:
    mutable std::mutex mutex_;
    std::optional<fs::path> staged_;
};

// The process-wide entry: this build's payload staged under the user's local data folder (XDG data home).
Result<RuntimeDir> ensure_native_runtime();
// Checks a folder against this build's manifest.
Result<RuntimeDir> verify_native_runtime_dir(const fs::path& folder);

}  // namespace zarvel::media_runtime
