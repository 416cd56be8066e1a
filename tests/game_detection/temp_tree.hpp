/*
 * ScopedEnv sets or clears one environment variable and puts back the earlier value when
 * destroyed. TempTree makes a unique folder with mkdtemp and holds four ScopedEnv, with WINEPREFIX
 * cleared rather than set. Its destructor removes the folder first; its members then restore the
 * variables.
 */
#pragma once
// A temporary folder for one test, with small writers for generated launcher trees; HOME and the
// XDG folders point into it while the test runs, so no test sees the real user's files.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zarvel::game_detection::testing {

namespace fs = std::filesystem;

class ScopedEnv {
public:
    // An unset variable is remembered as no value, so the destructor unsets it rather than setting
    // it empty.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // Copying is deleted because two copies would each restore the variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class TempTree {
public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "zarvel-gd-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        // canonical resolves any symlink in the temp path, so paths built from root() compare
        // equal to resolved paths that the code under test reports.
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / "home");
        home_.emplace("HOME", (root_ / "home").string());
        data_.emplace("XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string());
        config_.emplace("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
        wine_.emplace("WINEPREFIX", std::nullopt);
    }
    ~TempTree() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }

    static void write(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        // Binary and truncate mode make the file hold exactly these bytes, which the byte-bound
        // tests rely on.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static void write_size(const fs::path& path, std::size_t size, char fill = 'x') {
        write(path, std::string(size, fill));
    }

private:
    fs::path root_;
    // Optional so they can be set up in the constructor body once root_ is known.
    std::optional<ScopedEnv> home_, data_, config_, wine_;
};

}  // namespace zarvel::game_detection::testing
