/*
 * Implements the shared test helpers: TempDir makes a fresh folder and removes it at the end,
 * ScopedEnv swaps one variable and puts it back, and PrivateHome combines both so HOME and the XDG
 * variables point into one temporary folder.
 */
#include "tests/support/test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarvel::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // Uses /tmp when TMPDIR is unset or empty; mkdtemp replaces the XXXXXX in place.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zarvel-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is saved before any change; an empty old_ means the variable was absent, so
    // the destructor unsets it.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// dir_ is declared before the ScopedEnv members, so its path exists when they are built; the cache
// folder is only named, never created.
PrivateHome::PrivateHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local" / "share").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / ".cache").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_.path() / "run").string()) {
    fs::create_directories(data_home());
    fs::create_directories(config_home());
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    // Missing parent folders are created first so a nested path can be written.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zarvel::test
