#pragma once
// Real media for the clip file tests: an H.264 stream made by ffmpeg (libx264, High profile, an
// access unit delimiter before each picture) split into length-prefixed samples the way the replay
// ring holds them, and a stereo tone as 16-bit PCM; plus running ffprobe on a written file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zarvel::clips::testing {

namespace fs = std::filesystem;

inline std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct H264Clip {
    std::vector<std::uint8_t> sps, pps;
    struct Sample {
        std::vector<std::uint8_t> data;  // 4-byte lengths, no SPS/PPS/AUD
        bool keyframe = false;
    };
    std::vector<Sample> samples;
};

// Splits an Annex B stream into pictures at its access unit delimiters.
inline H264Clip split_annex_b(const std::string& s) {
    H264Clip clip;
    std::vector<std::pair<std::size_t, std::size_t>> nals;
    std::size_t i = 0, start = std::string::npos;
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) nals.emplace_back(start, i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) nals.emplace_back(start, s.size());
    for (auto [b, e] : nals) {
        while (e > b && s[e - 1] == 0) --e;
        if (e <= b) continue;
        const int type = s[b] & 0x1f;
        std::vector<std::uint8_t> nal(s.begin() + static_cast<long>(b), s.begin() + static_cast<long>(e));
        if (type == 9) {
            clip.samples.emplace_back();
        } else if (type == 7) {
            clip.sps = nal;
        } else if (type == 8) {
            clip.pps = nal;
        } else if (!clip.samples.empty()) {
            auto& d = clip.samples.back().data;
            const auto n = static_cast<std::uint32_t>(nal.size());
            d.insert(d.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
            d.insert(d.end(), nal.begin(), nal.end());
            if (type == 5) clip.samples.back().keyframe = true;
        }
    }
    std::erase_if(clip.samples, [](const H264Clip::Sample& x) { return x.data.empty(); });
    return clip;
}

// `seconds` of a moving test picture at 30 frames a second, a key frame every `gop` pictures.
inline H264Clip make_h264(const fs::path& dir, int width, int height, double seconds, int gop = 30) {
    const fs::path out = dir / "fixture.h264";
    std::ostringstream cmd;
    cmd << "ffmpeg -v error -y -f lavfi -i testsrc=size=" << width << "x" << height << ":rate=30 -t " << seconds
        << " -pix_fmt yuv420p -c:v libx264 -profile:v high -g " << gop << " -bf 0 -x264-params aud=1 -f h264 '"
        << out.string() << "'";
    EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return split_annex_b(ss.str());
}

// Interleaved stereo 16-bit PCM: a 440 Hz tone on the left, 660 Hz on the right.
inline std::vector<std::int16_t> tone(std::uint32_t rate, std::size_t frames) {
    std::vector<std::int16_t> pcm(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        pcm[2 * i + 1] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 660 * t));
    }
    return pcm;
}

// ffprobe's view of a file as key=value lines (streams and format).
inline std::string ffprobe(const fs::path& file) {
    return run_output("ffprobe -v error -show_entries "
                      "stream=codec_name,profile,width,height,sample_rate,channels,time_base,nb_frames:format=format_name,duration "
                      "-of default=noprint_wrappers=1 '" +
                      file.string() + "' 2>&1");
}

// Whether ffmpeg decodes every stream of the file without an error.
inline std::string decode_errors(const fs::path& file) {
    return run_output("ffmpeg -v error -i '" + file.string() + "' -f null - 2>&1");
}

}  // namespace zarvel::clips::testing
