#pragma once
// Small helpers shared by the test suites: a temporary folder, a scoped environment variable, and a
// private HOME with its XDG folders so that no test touches the real user's files.
#include <filesystem>
#include <optional>
#include <string>

namespace zarvel::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets (or with nullopt unsets) an environment variable and restores the old value when it ends.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary HOME with XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR (0700)
// inside it, all set for the life of the record.
class PrivateHome {
public:
    PrivateHome();
    const fs::path& home() const { return dir_.path(); }
    fs::path data_home() const { return home() / ".local" / "share"; }
    fs::path config_home() const { return home() / ".config"; }
    fs::path runtime_dir() const { return home() / "run"; }

private:
    TempDir dir_;
    ScopedEnv home_, data_, config_, cache_, runtime_;
};

// Reads a whole file (empty when missing).
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

}  // namespace zarvel::test
