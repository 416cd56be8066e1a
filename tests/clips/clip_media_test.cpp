/*
 * Exercises the clip media server. choose_range decides which span of a file a Range header
 * selects. serve_clip_media turns a request URI and headers into a status, fixed headers and a
 * body, which is either held in memory or streamed. clip_media_response builds bodiless answers.
 * Every body is compared with pattern(start, length), so a span read from the wrong offset fails.
 * Other cases cover which names and file kinds are served, which origins are echoed, and the
 * answers from spawn_clip_request_thread when many requests run at once.
 */
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "tests/clips/clip_fixture.hpp"

namespace zarvel::clips {
namespace {

using testing::ClipFolderTest;
using testing::drain;
using testing::pattern;
using testing::request;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Header names only, in response order, for tests that check which headers are present and in what
// sequence.
std::vector<std::string> header_names(const ClipResponse& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
}

TEST(ClipRange, ChoosesTheSpanAsTheHeaderAsks) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        bool partial;
        std::uint64_t start, end;
    };
    const std::uint64_t big = 20 * kMiB;
    const std::uint64_t M = 1000000;
    // Open ranges are capped at 8 MiB: "bytes=0-" on a 20 MiB file gives 0 to 8388607, while
    // "bytes=16777216-" stops at 20971519 and leaves 4 MiB. A malformed, suffix, multi-range,
    // out-of-bounds or overflowing header falls back to the whole file with partial false.
    const Case cases[] = {
        {std::nullopt, M, false, 0, M - 1},
        {"bytes=0-", big, true, 0, 8 * kMiB - 1},  // open end capped at 8 MiB
        {"bytes=8388608-", big, true, 8 * kMiB, 16 * kMiB - 1},
        {"bytes=16777216-", big, true, 16 * kMiB, big - 1},  // the cap stops at the end of the file
        {"bytes=0-99999999", M, true, 0, M - 1},             // an explicit end is clamped to the file only
        {"bytes=10-20", M, true, 10, 20},
        {"bytes= 10 - 20 ", M, true, 10, 20},
        {"bytes=999999-", M, true, 999999, 999999},
        {"bytes=1000000-", M, false, 0, M - 1},  // past the end
        {"bytes=5-2", M, false, 0, M - 1},
        {"bytes=-500", M, false, 0, M - 1},     // suffix form
        {"bytes=0-1,5-6", M, false, 0, M - 1},  // several ranges
        {"Bytes=0-", M, false, 0, M - 1},
        {"bytes=0", M, false, 0, M - 1},
        {"bytes=x-5", M, false, 0, M - 1},
        {"bytes=+1-5", M, false, 0, M - 1},
        {"bytes=1-5\x7f", M, false, 0, M - 1},
        {"bytes=99999999999999999999-", M, false, 0, M - 1},  // does not fit 64 bits
        {"bytes=18446744073709551615-", M, false, 0, M - 1},
        {"bytes=0-", 0, false, 0, 0},
        {std::nullopt, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)") + " size " + std::to_string(c.size));
        auto r = choose_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
        EXPECT_EQ(r.partial, c.partial);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.end, c.end);
        // An empty file reports start and end 0 with length 0, not the 1 that end − start + 1
        // would give.
        EXPECT_EQ(r.length(), c.size == 0 ? 0 : c.end - c.start + 1);
    }
}

TEST_F(ClipFolderTest, AnswersRangesWithTheirHeadersAndBytes) {
    write_clip("c.mp4", 1000000);
    write_clip("empty.mp4", 0);
    struct Case {
        std::string file;
        std::optional<std::string> range;
        int status;
        std::uint64_t start, length;
        std::string content_range;
    };
    // "bytes=500-" on 1000000 bytes sends 999500 bytes from offset 500 with status 206. A header
    // that falls back sends the whole file with 200 and no Content-Range, and an empty file
    // answers 200 with length 0 even when a range is asked for.
    const Case cases[] = {
        {"c.mp4", std::nullopt, 200, 0, 1000000, ""},
        {"c.mp4", "bytes=0-99999999", 206, 0, 1000000, "bytes 0-999999/1000000"},
        {"c.mp4", "bytes=500-", 206, 500, 999500, "bytes 500-999999/1000000"},
        {"c.mp4", "bytes=1000-1999", 206, 1000, 1000, "bytes 1000-1999/1000000"},
        {"c.mp4", "bytes=1000000-", 200, 0, 1000000, ""},
        {"c.mp4", "bytes=-500", 200, 0, 1000000, ""},
        {"c.mp4", "bytes=garbage", 200, 0, 1000000, ""},
        {"empty.mp4", std::nullopt, 200, 0, 0, ""},
        {"empty.mp4", "bytes=0-", 200, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.range.value_or("(none)"));
        std::vector<Header> headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        auto r = serve_clip_media(request("zarclip://localhost/" + c.file, headers));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type"), "video/mp4");
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
        EXPECT_EQ(r.content_length(), c.length);
        if (c.content_range.empty()) {
            EXPECT_FALSE(r.header("Content-Range"));
        } else {
            EXPECT_EQ(r.header("Content-Range"), c.content_range);
        }
        EXPECT_EQ(drain(r), pattern(c.start, c.length));
    }
}

TEST_F(ClipFolderTest, ServesALargeClipInWindowsFromAStream) {
    const std::uint64_t size = 20 * kMiB;
    write_clip("big.mp4", size);
    struct Case {
        std::optional<std::string> range;
        int status;
        std::uint64_t start, length;
        std::string content_range;
    };
    // Three open ranges walk the 20 MiB file in spans of 8, 8 and 4 MiB; without a range, the
    // whole 20 MiB is streamed with status 200.
    const Case cases[] = {
        {"bytes=0-", 206, 0, 8 * kMiB, "bytes 0-8388607/20971520"},
        {"bytes=8388608-", 206, 8 * kMiB, 8 * kMiB, "bytes 8388608-16777215/20971520"},
        {"bytes=16777216-", 206, 16 * kMiB, 4 * kMiB, "bytes 16777216-20971519/20971520"},
        {std::nullopt, 200, 0, size, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)"));
        std::vector<Header> headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        auto r = serve_clip_media(request("zarclip://localhost/big.mp4", headers));
        EXPECT_EQ(r.status, c.status);
        ASSERT_TRUE(r.stream) << "a span this large is streamed, not held in memory";
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
        if (!c.content_range.empty()) {
            EXPECT_EQ(r.header("Content-Range"), c.content_range);
        }
        // A 300,000-byte window does not divide 8 MiB evenly: 27 full reads are followed by one of
        // 288608 bytes, so a short last read is covered.
        EXPECT_EQ(drain(r, 300 * 1000), pattern(c.start, c.length));
        std::string more(16, '\0');
        // Once the end is reached, a further read must again return 0; value_or(99) turns an error
        // into a mismatch.
        EXPECT_EQ(r.stream->read(more).value_or(99), 0u);
    }
}

TEST_F(ClipFolderTest, AStreamOfAFileThatShrankFailsInsteadOfEndingShort) {
    const fs::path p = write_clip("shrink.mp4", 4 * kMiB);
    auto r = serve_clip_media(request("zarclip://localhost/shrink.mp4"));
    ASSERT_TRUE(r.stream);
    // The response is built on a 4 MiB file, and the file is then cut to 2 MiB before any read.
    fs::resize_file(p, 2 * kMiB);
    std::string buf(256 * 1024, '\0');
    std::uint64_t got = 0;
    Result<std::size_t> n;
    while ((n = r.stream->read(buf)) && *n > 0) got += *n;
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(got, 2 * kMiB);
    EXPECT_FALSE(r.stream->read(buf).has_value()) << "the failure stays";
}

TEST_F(ClipFolderTest, NamesFollowTheClipNameRule) {
    write_clip("My Clip.mp4", 10);
    write_clip("clip.MP4", 10);
    write_clip("a+b.mp4", 10);
    write_clip("clip.mp4.part", 10);
    write_clip(".clip.mp4", 10);
    write_clip("a..b.mp4", 10);
    write_clip("\xc3\xa9t\xc3\xa9.mp4", 10);
    const std::string longest = std::string(196, 'n') + ".mp4";
    const std::string too_long = std::string(197, 'n') + ".mp4";
    write_clip(longest, 10);
    write_clip(too_long, 10);
    fs::create_directories(folder_ / "sub");
    write_clip("clip.mp4", 10, folder_ / "sub");
    write_clip("outside.mp4", 10, folder_.parent_path());

    // A doubled leading slash, a query and a fragment are ignored, percent escapes are decoded,
    // '+' stays a plus, and UTF-8 names pass. These all give 404: a decoded slash, backslash,
    // colon or NUL; a broken or non-UTF-8 escape; a name of 201 characters; a .part or leading-dot
    // name; a name containing ".."; a subfolder path; a missing file; and an empty name.
    const std::pair<std::string, int> cases[] = {
        {"//My%20Clip.mp4", 200},
        {"/My%20Clip.mp4?x=1&y=2", 200},
        {"/My%20Clip.mp4#t=5", 200},
        {"/clip.MP4", 200},
        {"/a+b.mp4", 200},
        {"/%C3%A9t%C3%A9.mp4", 200},
        {"/" + longest, 200},
        {"/" + too_long, 404},
        {"/clip.mp4.part", 404},
        {"/.clip.mp4", 404},
        {"/a..b.mp4", 404},
        {"/sub%2Fclip.mp4", 404},
        {"/sub/clip.mp4", 404},
        {"/sub%5Cclip.mp4", 404},
        {"/C%3Aclip.mp4", 404},
        {"/clip%00.mp4", 404},
        {"/%G1.mp4", 404},
        {"/clip.mp4%", 404},
        {"/clip.mp4%4", 404},
        {"/%FF.mp4", 404},  // not UTF-8
        {"/..%2Foutside.mp4", 404},
        {"/missing.mp4", 404},
        {"/", 404},
        {"", 404},
    };
    for (const auto& [path, status] : cases) {
        SCOPED_TRACE(path);
        auto r = serve_clip_media(request("zarclip://localhost" + path));
        EXPECT_EQ(r.status, status);
        // A 404 carries no body, no stream and no Content-Type.
        if (status == 404) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.stream);
            EXPECT_FALSE(r.header("Content-Type"));
        }
    }
    // The http form of the clip origin names the clip the same way.
    EXPECT_EQ(serve_clip_media(request("http://zarclip.localhost/My%20Clip.mp4")).status, 200);

    // resolve_clip_file maps an accepted name to its path in the folder and gives nothing for a
    // refused name or a subfolder.
    EXPECT_EQ(resolve_clip_file("My Clip.mp4"), folder_ / "My Clip.mp4");
    EXPECT_EQ(resolve_clip_file("clip.MP4"), folder_ / "clip.MP4");
    EXPECT_FALSE(resolve_clip_file(too_long));
    EXPECT_FALSE(resolve_clip_file("../outside.mp4"));
    EXPECT_FALSE(resolve_clip_file("sub"));
}

TEST_F(ClipFolderTest, NeverFollowsALinkOrOpensAnythingButARegularFile) {
    const fs::path outside = write_clip("secret.mp4", 100, root_);
    write_clip("real.mp4", 100);
    fs::create_symlink(outside, folder_ / "link-out.mp4");
    fs::create_symlink(folder_ / "real.mp4", folder_ / "link-in.mp4");
    fs::create_symlink("/etc/passwd", folder_ / "passwd.mp4");
    fs::create_symlink(folder_ / "nowhere", folder_ / "dangling.mp4");
    // Each of these entries has a .mp4 name but is a link (to a file outside the folder, one
    // inside it, a system file, or nowhere), a directory or a FIFO; none is resolved or served.
    fs::create_directories(folder_ / "folder.mp4");
    ASSERT_EQ(::mkfifo((folder_ / "fifo.mp4").c_str(), 0600), 0);

    for (const char* name :
         {"link-out.mp4", "link-in.mp4", "passwd.mp4", "dangling.mp4", "folder.mp4", "fifo.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(resolve_clip_file(name));
        // A FIFO would block a plain open; this returns at once.
        EXPECT_EQ(serve_clip_media(request(std::string("zarclip://localhost/") + name)).status, 404);
    }
    EXPECT_EQ(serve_clip_media(request("zarclip://localhost/real.mp4")).status, 200);

    // No clips folder at all: nothing is found, and nothing is created.
    fs::remove_all(folder_);
    // Serving does not create a missing folder, unlike open_clips_folder.
    EXPECT_EQ(serve_clip_media(request("zarclip://localhost/real.mp4")).status, 404);
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(ClipFolderTest, EchoesOnlyTheProgramsOwnOrigins) {
    write_clip("c.mp4", 1000);
    const std::vector<std::string> own = {"zarvel://localhost", "http://zarvel.localhost",
                                          "https://zarvel.localhost", "http://localhost:5173",
                                          "http://127.0.0.1:5173"};
    // The match is exact: a trailing slash, an upper-case scheme, another port, the clip scheme
    // itself, "null", an empty value and a trailing control character are all treated as foreign.
    const std::vector<std::string> foreign = {"https://example.com",
                                              "zarvel://localhost/",
                                              "ZARVEL://localhost",
                                              "http://localhost:5174",
                                              "zarclip://localhost",
                                              "null",
                                              "",
                                              "zarvel://localhost\x01"};
    struct Shape {
        std::string uri;
        std::optional<std::string> range;
        int status;
    };
    const std::vector<Shape> shapes = {{"zarclip://localhost/c.mp4", std::nullopt, 200},
                                       {"zarclip://localhost/c.mp4", "bytes=0-9", 206},
                                       {"zarclip://localhost/none.mp4", std::nullopt, 404}};
    auto run = [&](const Shape& s, const std::optional<std::string>& origin) {
        std::vector<Header> h;
        if (origin) h.emplace_back("Origin", *origin);
        if (s.range) h.emplace_back("Range", *s.range);
        return serve_clip_media(request(s.uri, h));
    };
    // For a 200, a 206 and a 404 answer alike, an own origin adds exactly
    // Access-Control-Allow-Origin and Vary in front of otherwise unchanged headers and body, and a
    // foreign origin changes nothing.
    for (const auto& s : shapes) {
        const auto plain = run(s, std::nullopt);
        EXPECT_EQ(plain.status, s.status);
        for (const auto& o : own) {
            SCOPED_TRACE(o + " " + std::to_string(s.status));
            const auto r = run(s, o);
            EXPECT_EQ(r.status, s.status);
            ASSERT_GE(r.headers.size(), 2u);
            EXPECT_EQ(r.headers[0], (Header{"Access-Control-Allow-Origin", o}));
            EXPECT_EQ(r.headers[1], (Header{"Vary", "Origin"}));
            EXPECT_EQ(r.headers.size(), plain.headers.size() + 2);
            EXPECT_EQ(drain(r), drain(plain));
        }
        for (const auto& o : foreign) {
            SCOPED_TRACE("foreign " + o);
            const auto r = run(s, o);
            EXPECT_EQ(r.status, s.status);
            EXPECT_EQ(r.headers, plain.headers);
        }
    }
    // The first Origin header counts; header names are matched without regard to case.
    auto r = serve_clip_media(request("zarclip://localhost/c.mp4",
                                      {{"origin", "zarvel://localhost"}, {"Origin", "https://example.com"}}));
    // The lower-case "origin" header comes first, so its value is echoed. In the next request the
    // first Origin is foreign, and the later own one is ignored.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "zarvel://localhost");
    r = serve_clip_media(request("zarclip://localhost/c.mp4",
                                 {{"Origin", "https://example.com"}, {"Origin", "zarvel://localhost"}}));
    EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));

    // 500 answers carry the same origin headers and nothing else.
    for (const auto& o : own) {
        // clip_media_response takes the result of allowed_origin: an own origin yields only the
        // two origin headers on a 500, and a foreign one yields no headers at all.
        const auto e = clip_media_response(allowed_origin(o), 500);
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(header_names(e), (std::vector<std::string>{"Access-Control-Allow-Origin", "Vary"}));
        EXPECT_EQ(e.content_length(), 0u);
    }
    EXPECT_TRUE(clip_media_response(allowed_origin("https://example.com"), 500).headers.empty());
}

TEST_F(ClipFolderTest, HeadersComeInTheirFixedOrder) {
    write_clip("c.mp4", 1000);
    auto r = serve_clip_media(
        request("zarclip://localhost/c.mp4", {{"Origin", "zarvel://localhost"}, {"Range", "bytes=1-2"}}));
    // The origin headers come first, then the fixed content headers, with Content-Range last;
    // earlier cases show it is absent from 200 answers.
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Access-Control-Allow-Origin", "Vary",
                                                         "Content-Type", "Accept-Ranges", "Cache-Control",
                                                         "Content-Length", "Content-Range"}));
}

TEST_F(ClipFolderTest, ConcurrentRequestsEachGetTheirOwnAnswerOnce) {
    // At 3158073 bytes, every requested start stays below the end and every span stays under the 8
    // MiB cap, so a range from i × 100000 returns size − start bytes; for i = 5 that is 2658073
    // bytes from offset 500000.
    const std::uint64_t size = 3 * kMiB + 12345;
    write_clip("c.mp4", size);
    constexpr int kRequests = 24;
    std::mutex m;
    std::vector<int> answers(kRequests, 0);
    std::vector<std::promise<ClipResponse>> promises(kRequests);
    std::vector<std::future<ClipResponse>> futures;
    for (auto& p : promises) futures.push_back(p.get_future());
    for (int i = 0; i < kRequests; ++i) {
        std::vector<Header> h;
        // Requests with i % 4 == 3 name a missing file and expect 404. Of the rest, those with i %
        // 3 != 0 send an open range starting at i × 100000 and expect 206; the others expect the
        // whole file with 200.
        if (i % 3 != 0) h.emplace_back("Range", "bytes=" + std::to_string(i * 100000) + "-");
        spawn_clip_request_thread(
            request(i % 4 == 3 ? "zarclip://localhost/gone.mp4" : "zarclip://localhost/c.mp4", h),
            [&, i](ClipResponse r) {
                {
                    // The callback counts its calls under the mutex to catch a second answer, then
                    // hands the response to the future the main thread waits on.
                    std::lock_guard l(m);
                    if (++answers[i] > 1) ADD_FAILURE() << "answered twice: " << i;
                }
                promises[i].set_value(std::move(r));
            });
    }
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        auto r = futures[i].get();
        if (i % 4 == 3) {
            EXPECT_EQ(r.status, 404);
            continue;
        }
        const std::uint64_t start = i % 3 != 0 ? i * 100000 : 0;
        const std::uint64_t length = i % 3 != 0 ? std::min<std::uint64_t>(8 * kMiB, size - start) : size;
        EXPECT_EQ(r.status, i % 3 != 0 ? 206 : 200);
        EXPECT_EQ(drain(r), pattern(start, length));
    }
    std::lock_guard l(m);
    // By the time every future is ready, each request must have been answered exactly once.
    for (int n : answers) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace zarvel::clips
