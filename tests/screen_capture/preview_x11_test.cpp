// The real preview program on a real X server: windows of another process are listed and granted,
// the granted window is captured and shown in the status lines, and the test pattern runs without one.
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "desktop/src/screen_capture/preview_host.hpp"
#include "tests/media_runtime/test_payload.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/x_windows/x_test_windows.hpp"

namespace zarvel::media_preview {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Windows of another process: a child makes them, then fills or destroys one on request.
class WindowClient {
public:
    explicit WindowClient(const std::vector<test::TestWindowSpec>& specs) {
        int to_child[2], from_child[2];
        // If a pipe cannot be made, pid_ stays -1 and ids stays empty, which fails the size check
        // in the test.
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            test::TestWindows x;
            for (const auto& spec : specs) {
                const std::uint32_t id = x.create(spec);
                x.fill(id, spec.color);
                x.sync();
                // Each id is sent only after the sync, so the parent sees a window once the server
                // has it.
                if (write(from_child[1], &id, 4) != 4) _exit(1);
            }
            std::uint32_t request[3];  // what (1 fill, 2 destroy), window, colour
            // Each request is three 32-bit words; the loop ends when the parent closes its end and
            // the read returns 0.
            while (read(to_child[0], request, sizeof request) == sizeof request) {
                // Within the window: the server reports no damage for a rectangle past 32767.
                if (request[0] == 1) x.fill_rect(request[1], request[2], 0, 0, 4000, 4000);
                if (request[0] == 2) x.destroy(request[1]);
                x.sync();
                // The first word is echoed back as an acknowledgement, so send returns only after
                // the server has the change.
                if (write(from_child[1], request, 4) != 4) _exit(1);
            }
            // _exit leaves without running the exit handlers of the copied test process.
            _exit(0);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        for (std::size_t i = 0; i < specs.size(); ++i) {
            std::uint32_t id = 0;
            // Reads one id per spec and stops early if the child is gone.
            if (read(out_, &id, 4) != 4) break;
            ids.push_back(id);
        }
    }
    ~WindowClient() {
        // Closing the request pipe ends the child's loop; waitpid then reaps it.
        close(in_);
        close(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    void fill(std::uint32_t id, std::uint32_t color) { send(1, id, color); }
    void destroy(std::uint32_t id) { send(2, id, 0); }
    int pid() const { return pid_; }
    std::vector<std::uint32_t> ids;

private:
    void send(std::uint32_t what, std::uint32_t id, std::uint32_t color) {
        const std::uint32_t request[3] = {what, id, color};
        std::uint32_t done = 0;
        // Blocks until the child acknowledges, so the change exists before the test goes on.
        if (write(in_, request, sizeof request) != sizeof request || read(out_, &done, 4) != 4)
            ADD_FAILURE() << "the window client is gone";
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint32_t centre() const {
        // The middle pixel's byte offset: for 256x144 it is (72 * 256 + 128) * 3 = 55680; the
        // three bytes are packed as 0xRRGGBB.
        const std::size_t at = (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
        return (std::uint32_t{rgb[at]} << 16) | (std::uint32_t{rgb[at + 1]} << 8) | rgb[at + 2];
    }
};

// Takes the status's "picture" data URL, base64-decodes its payload and decompresses the JPEG to
// RGB; any failed step gives nullopt.
std::optional<Picture> decode(const Json& status) {
    const Json* url = json::member(status, "picture");
    if (!url || !url->is_string()) return std::nullopt;
    const std::string prefix = "data:image/jpeg;base64,";
    const std::string& text = url->get_ref<const std::string&>();
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    auto bytes = base64_decode(std::string_view(text).substr(prefix.size()));
    if (!bytes) return std::nullopt;
    tjhandle tj = tjInitDecompress();
    Picture p;
    int sub = 0, space = 0;
    std::optional<Picture> out;
    // The header gives the size for the buffer; a pitch of 0 means rows of width * 3 bytes.
    if (tjDecompressHeader3(tj, bytes->data(), bytes->size(), &p.width, &p.height, &sub, &space) == 0) {
        p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
        if (tjDecompress2(tj, bytes->data(), bytes->size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) == 0)
            out = std::move(p);
    }
    // The handle is released whether or not the decoding worked.
    tjDestroy(tj);
    return out;
}

bool near_colour(std::uint32_t a, std::uint32_t b) {
    // Each channel may differ by up to 24, allowing for JPEG loss.
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255)) > 24) return false;
    return true;
}

struct PreviewX11 : ::testing::Test {
    test::TempDir local;
    test::TestPayload payload{{"e", "w", test::read_file(ZARVEL_SCREEN_PREVIEW), "q", "a"}};
    media_runtime::RuntimeStage stage;
    PreviewState state{[this] {
        PreviewOptions o;
        // Only the runtime callback is set, staging the real preview program into the temporary
        // folder.
        o.runtime = [this] {
            return stage.ensure(payload.payload, [this] { return std::optional<std::filesystem::path>(local.path()); });
        };
        return o;
    }()};

    Json status() {
        auto s = preview_status(state);
        return s ? *s : Json();
    }
    // Waits for a status that passes the check; the last status seen otherwise.
    Json wait_status(const std::function<bool(const Json&)>& check, std::chrono::seconds limit = 20s) {
        // Polls every 20 ms until the check passes or the limit runs out; a diagnostic ever
        // becoming the status fails the test.
        const auto end = std::chrono::steady_clock::now() + limit;
        Json s;
        while (std::chrono::steady_clock::now() < end) {
            s = status();
            if (s.contains("diagnostic")) ADD_FAILURE() << "a diagnostic became the status";
            if (check(s)) return s;
            std::this_thread::sleep_for(20ms);
        }
        // The dump is cut to 300 characters because a status can carry a whole picture.
        ADD_FAILURE() << "still " << json::dump(s).substr(0, 300);
        return s;
    }
};

bool has_state(const Json& s, const char* state) {
    return s.contains("state") && s["state"] == state;
}

TEST_F(PreviewX11, AGrantedWindowOfAnotherProgramIsShownLive) {
    test::TestWindows own;
    ASSERT_TRUE(own.ok());
    // A window of this test process itself, which the listing is expected to leave out.
    own.create({.title = "Own window", .width = 400, .height = 300});
    // Besides the window to preview, one is only 150 pixels wide and one is minimised; the listing
    // leaves both out.
    WindowClient other({{.title = "Preview me", .width = 640, .height = 360, .color = 0x3366CC},
                        {.title = "Too narrow", .width = 150, .height = 360},
                        {.title = "Minimised", .width = 640, .height = 360, .iconic = true}});
    ASSERT_EQ(other.ids.size(), 3u);
    own.sync();

    auto listing = list_sources(state);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ((*listing)["available"], true);
    std::vector<std::string> titles;
    std::string id;
    for (const auto& s : (*listing)["sources"]) {
        titles.push_back(s["title"]);
        if (s["title"] == "Preview me") id = s["id"];
    }
    // Only the test pattern and the one suitable window of the other process are offered, in that
    // order.
    EXPECT_EQ(titles, (std::vector<std::string>{"Zarvel test pattern", "Preview me"}));
    ASSERT_FALSE(id.empty());

    auto started = start_preview(state, id, "h264", true);
    ASSERT_TRUE(started) << started.error();
    const std::string generation = (*started)["generation"];
    Json running = wait_status([](const Json& s) { return has_state(s, "running"); });
    EXPECT_EQ(running["generation"], generation);
    EXPECT_EQ(running["source"], "window");
    EXPECT_EQ(running["codec"], "h264");
    // The picture is 256x144 for a 640x360 window, the same 16:9 shape.
    EXPECT_EQ(running["width"], 640);
    EXPECT_EQ(running["height"], 360);
    auto picture = decode(running);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 256);
    EXPECT_EQ(picture->height, 144);
    EXPECT_TRUE(near_colour(picture->centre(), 0x3366CC)) << std::hex << picture->centre();

    // A change of the window reaches the preview.
    other.fill(other.ids[0], 0xE0C020);
    Json changed = wait_status([](const Json& s) {
        auto p = decode(s);
        return p && near_colour(p->centre(), 0xE0C020);
    });
    EXPECT_GT(changed["frames"].get<int>(), running["frames"].get<int>());

    // The window closes: the host ends the preview itself.
    other.destroy(other.ids[0]);
    // Destroying the granted window makes the host report the failure itself, under the same
    // generation.
    Json ended = wait_status([](const Json& s) { return has_state(s, "failed"); });
    EXPECT_EQ(ended["error"], "The window was closed");
    EXPECT_EQ(ended["generation"], generation);
    // Stopping after the host ended by itself still answers stopped.
    EXPECT_EQ(json::dump(*stop_preview(state)), R"({"encrypted":false,"state":"stopped"})");
}

TEST_F(PreviewX11, TheTestPatternRunsAndStopsPromptly) {
    auto started = start_preview(state, "fixture", "hevc", false);
    ASSERT_TRUE(started) << started.error();
    Json first = wait_status([](const Json& s) { return has_state(s, "running"); });
    // The fixture is reported as a generated source.
    EXPECT_EQ(first["source"], "generated");
    EXPECT_EQ(first["codec"], "hevc");
    auto picture = decode(first);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 256);
    // Waits until more than two further frames have arrived, so the stop comes while frames are
    // flowing.
    Json later = wait_status([&](const Json& s) { return s.value("frames", 0) > first.value("frames", 0) + 2; });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(json::dump(*stop_preview(state)), R"({"encrypted":false,"state":"stopped"})");
    // A host that reads its stop line ends well within the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms) << "the host honoured the stop line";
}

}  // namespace
}  // namespace zarvel::media_preview
