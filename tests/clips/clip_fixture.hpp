/*
 * Test support shared by the clip tests. ClipFolderTest gives each test a fresh temporary root
 * with HOME pointed into it. write_clip fills files so that the byte at offset i is always
 * pattern_byte(i). drain collects a response body so it can be compared with pattern(start,
 * length) for the span the server should have sent.
 */
#pragma once
// A private HOME whose Videos folder holds the clips folder, and files with a position-dependent
// byte pattern, so that a body taken from the wrong offset shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/src/clips/clip_media.hpp"
#include "desktop/src/clips/clip_names.hpp"

namespace zarvel::clips::testing {

namespace fs = std::filesystem;

// Folds the upper bytes of the offset into the low byte, so nearby blocks differ: offset 0 gives
// 0, offset 256 gives 1 and offset 257 gives 0, so a body read 256 bytes off does not match.
inline char pattern_byte(std::uint64_t i) {
    return static_cast<char>((i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)) & 0xff);
}

inline std::string pattern(std::uint64_t start, std::uint64_t length) {
    std::string s(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) s[i] = pattern_byte(start + i);
    return s;
}

class ClipFolderTest : public ::testing::Test {
protected:
    // clips_folder() must resolve to the folder under the new HOME; a failure of the last
    // assertion stops the test before it can touch the real home.
    void SetUp() override {
        char tmpl[] = "/tmp/zarvel-clips-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
        folder_ = root_ / "home" / "Videos" / "Zarvel Clips";
        fs::create_directories(folder_);
        ASSERT_EQ(clips_folder(), folder_);
    }
    void TearDown() override {
        // The error code keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path write_clip(const std::string& name, std::uint64_t size, const fs::path& dir = {}) {
        const fs::path p = (dir.empty() ? folder_ : dir) / name;
        std::ofstream out(p, std::ios::binary);
        // Writes in 1 MiB parts, and each part starts the pattern at its own offset, so the file
        // reads as one continuous pattern; a size of 0 still leaves an empty file.
        constexpr std::uint64_t kChunk = 1 << 20;
        for (std::uint64_t at = 0; at < size; at += kChunk) {
            const std::string part = pattern(at, std::min(kChunk, size - at));
            out.write(part.data(), static_cast<std::streamsize>(part.size()));
        }
        return p;
    }

    fs::path root_;
    fs::path folder_;
};

inline ClipRequest request(std::string uri, std::vector<Header> headers = {}) {
    return ClipRequest{"GET", std::move(uri), std::move(headers), {}};
}

// The whole body of a response, from its bytes or by draining its stream in small windows.
inline std::string drain(const ClipResponse& r, std::size_t window = 100 * 1000) {
    // A response with no stream carries its whole body in memory.
    if (!r.stream) return r.body;
    std::string out;
    std::string buf(window, '\0');
    for (;;) {
        auto n = r.stream->read(buf);
        // A read error records a failure and returns what was read so far; a zero-length read
        // marks the end.
        if (!n) {
            ADD_FAILURE() << "stream failed: " << n.error();
            return out;
        }
        if (*n == 0) return out;
        EXPECT_LE(*n, window);
        out.append(buf.data(), *n);
    }
}

}  // namespace zarvel::clips::testing
