// The shell's core facilities on the headless backend, called the way pages call them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/base64.hpp"
#include "desktop/src/lib/access/access_table.hpp"
#include "tests/shell_facilities/facilities_support.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::shell::test_facilities {
namespace {

namespace fs = std::filesystem;

// Sets only the label, title and visibility; every other field of the definition keeps its
// default. The fixture makes "main" visible and "zarvel-tray-panel" hidden, and the window tests
// read those two flags back through window|is_visible.
WindowDefinition window(const std::string& label, const std::string& title, bool visible) {
    WindowDefinition def;
    def.label = label;
    def.title = title;
    def.visible = visible;
    return def;
}

// Each test gets a new App on the headless backend, with fixed settings and two windows. The
// helpers `on` and `error_of` always call as the window "main", so any per-window answer in the
// tests is the main window's unless a test calls `call` with another label.
class Facilities : public ::testing::Test {
protected:
    void SetUp() override {
        AppBuilder builder;
        // Like the program's main window: closing it only hides it.
        builder.on_window_event([](App& a, const std::string& label, WindowEvent& e) {
            // Only the main window's close request is cancelled and turned into a hide. Any other
            // window's close goes ahead, which is why window|close later removes the tray panel
            // but leaves "main" in place.
            if (label == "main" && e.kind == WindowEventKind::close_requested) {
                e.prevent_close();
                (void)a.hide_window(label);
            }
        });
        // These three values are what app|name, app|version and app|identifier answer, and the
        // identifier also names the app folders under the data and config homes in the
        // well-known-folders test.
        AppSettings settings;
        settings.identifier = "test.facilities";
        settings.product_name = "Zarvel Test";
        settings.version = "1.2.3";
        auto built = builder.build(std::move(settings), BackendKind::headless);
        // A fatal failure in SetUp stops googletest from running the test body, so no test ever
        // sees a null app_.
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(*built);
        // The creation order is the order window|list and webview|list report: "main" first, then
        // the tray panel.
        ASSERT_TRUE(app_->create_window(window("main", "Main", true)));
        ASSERT_TRUE(app_->create_window(window("zarvel-tray-panel", "Tray", false)));
    }
    // Runs the work the shell posted (events reach the observer there).
    void drain() {
        // With a null context this iterates the default GLib context, and FALSE means it never
        // blocks. It returns true while it dispatched something, so the loop stops once nothing is
        // pending. Emitted events reach the observer only here, not inside the call.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    Answer on(const std::string& key, Json args = Json::object()) {
        return call(*app_, key, std::move(args));
    }
    std::string error_of(const std::string& key, Json args = Json::object()) {
        // The placeholder "(it succeeded)" makes an expected error fail visibly when the call
        // succeeds, instead of comparing against an empty optional.
        return on(key, std::move(args)).error.value_or("(it succeeded)");
    }

    std::unique_ptr<App> app_;
};

std::string encode(GdkPixbuf* pixbuf, const char* type) {
    gchar* buffer = nullptr;
    gsize size = 0;
    // GdkPixbuf allocates the encoded buffer itself; it is copied into the string and then
    // released with g_free, as the library requires.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

// A w×h image, filled with one colour, encoded as PNG (or JPEG).
std::string image_file(int width, int height, bool alpha, const char* type = "png") {
    // Eight bits per sample with the given alpha choice. gdk_pixbuf_fill takes the colour as
    // 0xRRGGBBAA, so each pixel becomes R 0x10, G 0x20, B 0x30, A 0x40. The alpha byte has no
    // effect when the image has no alpha channel, and the image test checks exactly these four
    // bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x10203040);
    std::string out = encode(pixbuf, type);
    g_object_unref(pixbuf);
    return out;
}

Bytes bytes_of(const std::string& s) {
    // Copies the characters byte for byte, so encoded image data can be sent as a byte list or as
    // a raw body.
    return Bytes(s.begin(), s.end());
}

// Only keys whose part before the first '|' is a core group are checked. A key without '|' is
// compared whole, because substr with npos keeps the full text.
TEST_F(Facilities, EveryGrantedCoreOperationHasAHandler) {
    auto table = access::build_access_table();
    ASSERT_TRUE(table) << table.error();
    const std::set<std::string> core = {"app", "event", "image", "path", "resources", "webview", "window"};
    int count = 0;
    for (const auto& [key, grants] : table->grants) {
        if (!core.count(key.substr(0, key.find('|')))) continue;
        ++count;
        EXPECT_TRUE(app_->has_operation(key)) << key;
    }
    // 66 core keys in all. The first five terms match the distinct operations the tests below use
    // for app (8), event (4), image (5), path (8) and resources (1). A new grant in a core group
    // changes this total, so the number must change with it.
    EXPECT_EQ(count, 8 + 4 + 5 + 8 + 1 + 4 + 36);
}

TEST_F(Facilities, AppAnswersFromTheSettingsAndKeepsListenerNumbers) {
    EXPECT_EQ(value_of(*app_, "app|name"), "Zarvel Test");
    EXPECT_EQ(value_of(*app_, "app|version"), "1.2.3");
    EXPECT_EQ(value_of(*app_, "app|identifier"), "test.facilities");
    EXPECT_EQ(value_of(*app_, "app|bundle_type"), "deb");
    EXPECT_EQ(value_of(*app_, "app|supports_multiple_windows"), true);
    EXPECT_TRUE(value_of(*app_, "app|shell_version").is_string());
    // The page script passes null when it has no arguments.
    EXPECT_EQ(call(*app_, "main", "app|name", Json(nullptr)).value, Json("Zarvel Test"));

    // Listener numbers are unsigned and rise: the second registration gets a larger number than
    // the first. Removing one succeeds once; a second removal of the same number is refused.
    Json first = value_of(*app_, "app|register_listener", {{"event", "back-button"}});
    Json second = value_of(*app_, "app|register_listener", {{"event", "back-button"}});
    ASSERT_TRUE(first.is_number_unsigned());
    EXPECT_GT(second.get<int>(), first.get<int>());
    EXPECT_EQ(value_of(*app_, "app|remove_listener", {{"event", "back-button"}, {"id", first}}), nullptr);
    EXPECT_EQ(error_of("app|remove_listener", {{"event", "back-button"}, {"id", first}}),
              "This window has no listener " + first.dump() + " for that event");
    // Unknown argument names are refused rather than ignored. The same rule shows up for "target"
    // on event|emit and for the misspelt "lable" on window|title.
    EXPECT_EQ(error_of("app|name", {{"verbose", true}}),
              "The operation app|name takes no argument \"verbose\"");
    EXPECT_EQ(error_of("app|register_listener"),
              "The operation app|register_listener needs the argument \"event\"");
}

TEST_F(Facilities, EventsReachTheShellAndListenersAreBookedPerWindow) {
    // The observer records the event name, its target (null for a broadcast) and its payload. It
    // sees emits only after drain().
    std::vector<Json> seen;
    app_->set_event_observer(
        [&](const std::string& event, const std::optional<std::string>& target, const Json& payload) {
            seen.push_back(
                Json{{"event", event}, {"target", target ? Json(*target) : Json()}, {"payload", payload}});
        });
    EXPECT_EQ(value_of(*app_, "event|emit", {{"event", "zarvel-a:b/c_1"}, {"payload", {{"n", 1}}}}), nullptr);
    EXPECT_EQ(value_of(*app_, "event|emit_to", {{"target", "zarvel-tray-panel"}, {"event", "e"}}), nullptr);
    drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Json{{"event", "zarvel-a:b/c_1"}, {"target", nullptr}, {"payload", {{"n", 1}}}}));
    // event|emit_to without a payload delivers a null payload, and its target is the label that
    // was given.
    EXPECT_EQ(seen[1], (Json{{"event", "e"}, {"target", "zarvel-tray-panel"}, {"payload", nullptr}}));

    struct Case {
        const char* key;
        Json args;
        const char* error;
    };
    // An event name is checked character by character. "café" is refused even though é is a
    // letter, so only ASCII letters count. A listener number must fit 0 to 4294967295, so -1
    // fails, and arguments given as an array are refused before any single argument is read.
    const Case refused[] = {
        {"event|emit", Json::object(), "The operation event|emit needs the argument \"event\""},
        {"event|emit",
         {{"event", ""}},
         "The argument \"event\" of event|emit must be an event name of letters, "
         "digits, -, _, : or /"},
        {"event|emit",
         {{"event", "a b"}},
         "The argument \"event\" of event|emit must be an event name of "
         "letters, digits, -, _, : or /"},
        {"event|emit",
         {{"event", "caf\u00e9"}},
         "The argument \"event\" of event|emit must be an event name of "
         "letters, digits, -, _, : or /"},
        {"event|emit", {{"event", 3}}, "The argument \"event\" of event|emit must be a text"},
        {"event|emit",
         {{"event", "e"}, {"target", "main"}},
         "The operation event|emit takes no argument \"target\""},
        {"event|emit_to", {{"event", "e"}}, "The operation event|emit_to needs the argument \"target\""},
        {"event|emit_to",
         {{"event", "e"}, {"target", ""}},
         "The argument \"target\" of event|emit_to must be a "
         "window label"},
        {"event|unlisten",
         {{"event", "e"}, {"eventId", -1}},
         "The argument \"eventId\" of event|unlisten must be "
         "a whole number from 0 to 4294967295"},
        {"event|listen", Json::array({"e"}), "The arguments of event|listen must be an object"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key + std::string(" ") + c.args.dump());
        EXPECT_EQ(error_of(c.key, c.args), c.error);
    }
    // A raw body is accepted only by operations that take one. image|from_bytes does; event|emit
    // does not.
    EXPECT_EQ(call(*app_, "main", "event|emit", Bytes{1, 2}).error,
              "The operation event|emit takes no raw body");
    drain();
    // Still two, so none of the refused calls posted an event.
    EXPECT_EQ(seen.size(), 2u);  // nothing refused was sent

    // Numbers are per window: the tray panel cannot drop the main window's listener.
    Json id = value_of(*app_, "event|listen", {{"event", "zarvel-update"}});
    // value() throws if the tray panel's call failed, and the test then stops there instead of
    // comparing an empty value.
    Json other =
        call(*app_, "zarvel-tray-panel", "event|listen", Json{{"event", "zarvel-update"}}).value.value();
    EXPECT_NE(id, other);
    // A listener is found by window, event name and number together. The tray panel cannot drop
    // the main window's number, and neither can main under another event name. The real removal
    // succeeds once, and repeating it is refused.
    const Json drop = {{"event", "zarvel-update"}, {"eventId", id}};
    EXPECT_EQ(call(*app_, "zarvel-tray-panel", "event|unlisten", drop).error,
              "This window has no listener " + id.dump() + " for that event");
    EXPECT_EQ(error_of("event|unlisten", {{"event", "zarvel-other"}, {"eventId", id}}),
              "This window has no listener " + id.dump() + " for that event");
    EXPECT_EQ(value_of(*app_, "event|unlisten", drop), nullptr);
    EXPECT_TRUE(error_of("event|unlisten", drop).starts_with("This window has no listener"));
}

TEST_F(Facilities, ImagesFromPixelsBytesAndFilesReadBackAndClose) {
    // From RGBA pixels, as a list of bytes or as base64.
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    // 8 bytes hold exactly 2 × 1 pixels at 4 bytes each. image|rgba answers with raw bytes rather
    // than JSON.
    Json rid = value_of(*app_, "image|from_rgba", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
    ASSERT_TRUE(rid.is_number_unsigned());
    EXPECT_EQ(value_of(*app_, "image|size", {{"rid", rid}}), (Json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(on("image|rgba", {{"rid", rid}}).bytes, pixels);
    // The same 8 bytes sent as base64 are read the same way, here shaped as 1 × 2 pixels.
    Json rid64 =
        value_of(*app_, "image|from_rgba", {{"rgba", base64_encode(pixels)}, {"width", 1}, {"height", 2}});
    EXPECT_EQ(value_of(*app_, "image|size", {{"rid", rid64}}), (Json{{"width", 1}, {"height", 2}}));

    // From encoded bytes: PNG with and without alpha, JPEG; as base64, a byte list or the raw body.
    const std::string png = image_file(3, 2, true);
    // PNG is lossless, so the first decoded pixel must be the fill colour with its 0x40 alpha. The
    // 3 × 2 image decodes to 3 × 2 × 4 = 24 bytes.
    Json from_png = value_of(*app_, "image|from_bytes", {{"bytes", base64_encode(png)}});
    EXPECT_EQ(value_of(*app_, "image|size", {{"rid", from_png}}), (Json{{"width", 3}, {"height", 2}}));
    Bytes rgba = on("image|rgba", {{"rid", from_png}}).bytes.value_or(Bytes{});
    ASSERT_EQ(rgba.size(), 3u * 2 * 4);
    EXPECT_EQ((Bytes{rgba[0], rgba[1], rgba[2], rgba[3]}), (Bytes{0x10, 0x20, 0x30, 0x40}));
    // The same encoding sent as a JSON byte list. Without alpha in the file, every decoded alpha
    // byte is 0xff.
    Json opaque = value_of(*app_, "image|from_bytes", {{"bytes", bytes_of(image_file(2, 2, false))}});
    rgba = on("image|rgba", {{"rid", opaque}}).bytes.value_or(Bytes{});
    ASSERT_EQ(rgba.size(), 2u * 2 * 4);
    EXPECT_EQ(rgba[3], 0xff);  // an image without alpha is opaque
    // The JPEG is the raw body itself, not a JSON value. Only its size is checked, because JPEG is
    // lossy and its pixels differ from the fill colour.
    Answer raw = call(*app_, "main", "image|from_bytes", bytes_of(image_file(5, 4, false, "jpeg")));
    ASSERT_TRUE(raw.value) << raw.error.value_or("");
    EXPECT_EQ(value_of(*app_, "image|size", {{"rid", *raw.value}}), (Json{{"width", 5}, {"height", 4}}));

    // From a file: a regular file (or a link to one) only.
    test::TempDir dir;
    // Prepares a regular file, a symbolic link to it and a named pipe. The link is followed and
    // decodes like the file, while the pipe is refused as not regular.
    test::write_file(dir.path() / "icon.png", png);
    fs::create_symlink(dir.path() / "icon.png", dir.path() / "link.png");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
    for (const char* name : {"icon.png", "link.png"}) {
        Json from_file = value_of(*app_, "image|from_path", {{"path", (dir.path() / name).string()}});
        EXPECT_EQ(value_of(*app_, "image|size", {{"rid", from_file}}), (Json{{"width", 3}, {"height", 2}}));
    }

    struct Case {
        const char* key;
        Json args;
        const char* error;
    };
    // The ".png" name does not matter: the content decides, and this content is text.
    test::write_file(dir.path() / "notes.png", "not an image");
    // 8 bytes against 3 × 1 × 4 = 12 needed. Width 0 is outside 1 to 32768, and 300 is not a byte.
    // The 40000-pixel-wide PNG is refused as too large before its pixels are decoded. A PNG cut in
    // half is treated like an unknown format, and the last three path cases separate a missing
    // file, a pipe and a directory.
    const Case refused[] = {
        {"image|from_rgba",
         {{"rgba", pixels}, {"width", 3}, {"height", 1}},
         "The image has 8 bytes of RGBA where 3 by 1 pixels need 12"},
        {"image|from_rgba",
         {{"rgba", Bytes{}}, {"width", 0}, {"height", 1}},
         "The argument \"width\" of image|from_rgba must be from 1 to 32768"},
        {"image|from_rgba",
         {{"rgba", Json::array({1, 2, 300, 4})}, {"width", 1}, {"height", 1}},
         "The argument \"rgba\" of image|from_rgba must be a list of bytes or base64 text"},
        {"image|from_rgba",
         {{"rgba", "%%%"}, {"width", 1}, {"height", 1}},
         "The argument \"rgba\" of image|from_rgba must be a list of bytes or base64 text"},
        {"image|from_rgba",
         {{"rgba", pixels}, {"width", 2}},
         "The operation image|from_rgba needs the argument \"height\""},
        {"image|from_bytes", {{"bytes", Bytes{}}}, "The image bytes are empty"},
        {"image|from_bytes",
         {{"bytes", base64_encode(std::string("GIF? no"))}},
         "The bytes are not an image in a known format"},
        {"image|from_bytes",
         {{"bytes", base64_encode(png.substr(0, png.size() / 2))}},
         "The bytes are not an image in a known format"},
        // Refused before its pixels are decoded.
        {"image|from_bytes",
         {{"bytes", base64_encode(image_file(40000, 1, false))}},
         "The image is too large"},
        {"image|from_path",
         {{"path", "icon.png"}},
         "The argument \"path\" of image|from_path must be an absolute path"},
        {"image|from_path",
         {{"path", (dir.path() / "missing.png").string()}},
         "There is no image file at that path"},
        {"image|from_path",
         {{"path", (dir.path() / "pipe.png").string()}},
         "The path does not name a regular file"},
        {"image|from_path", {{"path", dir.path().string()}}, "The path does not name a regular file"},
        {"image|from_path",
         {{"path", (dir.path() / "notes.png").string()}},
         "The bytes are not an image in a known format"},
        {"image|size", {{"rid", 999999}}, "There is no image with that number"},
        {"image|rgba", {{"rid", "1"}}, "The image must be given by the number of an image made before"},
        {"image|size", Json::object(), "The operation image|size needs the argument \"rid\""},
    };
    for (const auto& c : refused) {
        // The dump is cut to 200 characters because the base64 of the 40000-pixel image would
        // flood the trace.
        SCOPED_TRACE(c.key + std::string(" ") + c.args.dump().substr(0, 200));
        EXPECT_EQ(error_of(c.key, c.args), c.error);
    }

    // Closing lets the image go; the number then names nothing.
    EXPECT_EQ(value_of(*app_, "resources|close", {{"rid", rid}}), nullptr);
    // After resources|close the number names nothing for image operations, and a second close is
    // refused. A negative number fails the 0 to 4294967295 range check before any lookup.
    EXPECT_EQ(error_of("image|rgba", {{"rid", rid}}), "There is no image with that number");
    EXPECT_EQ(error_of("resources|close", {{"rid", rid}}), "There is no resource with that number");
    EXPECT_EQ(error_of("resources|close", {{"rid", -4}}),
              "The argument \"rid\" of resources|close must be a whole number from 0 to 4294967295");
}

TEST_F(Facilities, PathOperationsOnTexts) {
    // Only path|resolve depends on the working folder, for relative parts and for an empty list.
    // Every other path operation works on the text alone.
    const std::string cwd = fs::current_path().string();
    struct Case {
        const char* key;
        Json args;
        Json value;         // when it succeeds
        const char* error;  // when it fails
    };
    // normalize resolves "." and ".." by text: "/.." stays "/" and an empty path gives ".". join
    // keeps a later absolute part inside the result ("a", "/b" gives "a/b"), while resolve
    // restarts at it. extname answers without the dot. basename drops ext only when something is
    // left, so "/a/.html" stays ".html".
    const Case cases[] = {
        {"path|normalize", {{"path", "/a/./b/../c/"}}, "/a/c", nullptr},
        {"path|normalize", {{"path", "a//b"}}, "a/b", nullptr},
        {"path|normalize", {{"path", "../x/."}}, "../x", nullptr},
        {"path|normalize", {{"path", "/.."}}, "/", nullptr},
        {"path|normalize", {{"path", "a/.."}}, ".", nullptr},
        {"path|normalize", {{"path", ""}}, ".", nullptr},
        {"path|join", {{"paths", {"a", "b/", "../c"}}}, "a/c", nullptr},
        {"path|join", {{"paths", {"/x", "", "y"}}}, "/x/y", nullptr},
        {"path|join", {{"paths", {"a", "/b"}}}, "a/b", nullptr},
        {"path|join", {{"paths", Json::array()}}, ".", nullptr},
        {"path|resolve", {{"paths", {"/a", "b", "../c"}}}, "/a/c", nullptr},
        {"path|resolve", {{"paths", {"x", "/root", "y/"}}}, "/root/y", nullptr},
        {"path|resolve", {{"paths", {"rel"}}}, cwd + "/rel", nullptr},
        {"path|resolve", {{"paths", Json::array()}}, cwd, nullptr},
        {"path|dirname", {{"path", "/a/b/c"}}, "/a/b", nullptr},
        {"path|dirname", {{"path", "/a/b//"}}, "/a", nullptr},
        {"path|dirname", {{"path", "/a"}}, "/", nullptr},
        {"path|dirname", {{"path", "/"}}, "/", nullptr},
        {"path|dirname", {{"path", "a"}}, ".", nullptr},
        {"path|extname", {{"path", "/x/archive.tar.gz"}}, "gz", nullptr},
        {"path|extname", {{"path", "dir/page.html/"}}, "html", nullptr},
        {"path|extname", {{"path", "/x/.profile"}}, nullptr, "The path has no extension"},
        {"path|extname", {{"path", "notes."}}, nullptr, "The path has no extension"},
        {"path|extname", {{"path", "notes"}}, nullptr, "The path has no extension"},
        {"path|basename", {{"path", "/a/b.html"}}, "b.html", nullptr},
        {"path|basename", {{"path", "/a/b.html"}, {"ext", ".html"}}, "b", nullptr},
        {"path|basename", {{"path", "/a/.html"}, {"ext", ".html"}}, ".html", nullptr},
        {"path|basename", {{"path", "a/b/"}}, "b", nullptr},
        {"path|basename", {{"path", "/"}}, nullptr, "The path has no last component"},
        {"path|is_absolute", {{"path", "/a"}}, true, nullptr},
        {"path|is_absolute", {{"path", "a/b"}}, false, nullptr},
        {"path|is_absolute", {{"path", ""}}, false, nullptr},
        // Arguments
        {"path|dirname",
         {{"path", ""}},
         nullptr,
         "The argument \"path\" of path|dirname must be a non-empty path"},
        {"path|normalize", Json::object(), nullptr,
         "The operation path|normalize needs the argument \"path\""},
        {"path|normalize", {{"path", 1}}, nullptr, "The argument \"path\" of path|normalize must be a text"},
        {"path|normalize",
         {{"path", "a"}, {"ext", "b"}},
         nullptr,
         "The operation path|normalize takes no argument \"ext\""},
        {"path|basename",
         {{"path", "a"}, {"ext", 1}},
         nullptr,
         "The argument \"ext\" of path|basename must be a text"},
        {"path|join",
         {{"paths", "a"}},
         nullptr,
         "The argument \"paths\" of path|join must be a list of texts"},
        {"path|resolve",
         {{"paths", {"a", 2}}},
         nullptr,
         "The argument \"paths\" of path|resolve must be a list of texts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + std::string(" ") + c.args.dump());
        // Each case has either an error or a value. On an unexpected failure the value side shows
        // "(it failed: …)" with the error, so the mismatch explains itself.
        Answer a = on(c.key, c.args);
        if (c.error) {
            EXPECT_EQ(a.error.value_or("(it succeeded)"), c.error);
        } else {
            EXPECT_EQ(a.value.value_or(Json("(it failed: " + a.error.value_or("") + ")")), c.value);
        }
    }
}

TEST_F(Facilities, WellKnownFoldersComeFromThePrivateHome) {
    test::PrivateHome home;
    // Each expected folder is read from the same test::PrivateHome object. appData and
    // appLocalData both answer the data home joined with the app identifier "test.facilities".
    const auto dir = [&](const char* name) { return on("path|resolve_directory", {{"directory", name}}); };
    EXPECT_EQ(dir("home").value, Json(home.home().string()));
    EXPECT_EQ(dir("config").value, Json(home.config_home().string()));
    EXPECT_EQ(dir("data").value, Json(home.data_home().string()));
    EXPECT_EQ(dir("localData").value, Json(home.data_home().string()));
    EXPECT_EQ(dir("appData").value, Json((home.data_home() / "test.facilities").string()));
    EXPECT_EQ(dir("appLocalData").value, Json((home.data_home() / "test.facilities").string()));
    EXPECT_EQ(dir("appConfig").value, Json((home.config_home() / "test.facilities").string()));
    EXPECT_EQ(dir("runtime").value, Json(home.runtime_dir().string()));
    EXPECT_EQ(dir("temp").value, Json(fs::temp_directory_path().lexically_normal().string()));
    EXPECT_EQ(dir("music").error, "There is no well-known folder called \"music\"");
    {
        // Inside this block XDG_RUNTIME_DIR is unset, and "runtime" becomes an error instead of a
        // folder.
        test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(dir("runtime").error, "The runtime folder is not known for this user");
    }
    EXPECT_EQ(error_of("path|resolve_directory", {{"directory", 7}}),
              "The argument \"directory\" of path|resolve_directory must be a text");
}

TEST_F(Facilities, WindowsWithoutADisplayAnswerFromTheShellsRecord) {
    // Without a display, these answers come from the window definitions the shell recorded:
    // titles, visibility, main focused, and null for activity_name and scene_identifier.
    EXPECT_EQ(value_of(*app_, "window|list"), (Json{"main", "zarvel-tray-panel"}));
    EXPECT_EQ(value_of(*app_, "window|title"), "Main");
    EXPECT_EQ(value_of(*app_, "window|title", {{"label", "zarvel-tray-panel"}}), "Tray");
    EXPECT_EQ(value_of(*app_, "window|is_visible"), true);
    EXPECT_EQ(value_of(*app_, "window|is_visible", {{"label", "zarvel-tray-panel"}}), false);
    EXPECT_EQ(value_of(*app_, "window|is_focused"), true);
    EXPECT_EQ(value_of(*app_, "window|activity_name"), nullptr);
    EXPECT_EQ(value_of(*app_, "window|scene_identifier"), nullptr);
    EXPECT_EQ(value_of(*app_, "webview|list"),
              (Json{{{"label", "main"}, {"windowLabel", "main"}},
                    {{"label", "zarvel-tray-panel"}, {"windowLabel", "zarvel-tray-panel"}}}));

    EXPECT_EQ(value_of(*app_, "window|minimize"), nullptr);
    EXPECT_EQ(value_of(*app_, "window|is_minimized"), true);
    EXPECT_EQ(value_of(*app_, "window|hide"), nullptr);
    EXPECT_EQ(value_of(*app_, "window|is_visible"), false);
    // Closing asks the program's hook: the main window stays (hidden), the tray panel goes.
    EXPECT_EQ(value_of(*app_, "window|close"), nullptr);
    // window|close goes through the fixture's hook: main is hidden and kept, while the tray panel
    // is removed for good.
    EXPECT_TRUE(app_->has_window("main"));
    EXPECT_EQ(value_of(*app_, "window|close", {{"label", "zarvel-tray-panel"}}), nullptr);
    EXPECT_FALSE(app_->has_window("zarvel-tray-panel"));

    struct Case {
        const char* key;
        Json args;
        const char* error;
    };
    // Operations that need real geometry, state or devtools are refused on the headless backend.
    // The tray panel cases fail because it was closed just above, so this list depends on running
    // after those closes.
    const Case refused[] = {
        {"window|inner_size", Json::object(), "The operation window|inner_size needs a display"},
        {"window|maximize", Json::object(), "The operation window|maximize needs a display"},
        {"window|current_monitor", Json::object(), "The operation window|current_monitor needs a display"},
        {"webview|size", Json::object(), "The operation webview|size needs a display"},
        {"webview|toggle_devtools", Json::object(), "The operation webview|toggle_devtools needs a display"},
        {"window|title",
         {{"label", "zarvel-tray-panel"}},
         "There is no window labelled \"zarvel-tray-panel\""},
        {"webview|position", {{"label", "nope"}}, "There is no window labelled \"nope\""},
        {"window|title", {{"label", 5}}, "The argument \"label\" of window|title must be a text"},
        {"window|title", {{"lable", "main"}}, "The operation window|title takes no argument \"lable\""},
        {"window|hide",
         {{"label", "main"}, {"now", true}},
         "The operation window|hide takes no argument \"now\""},
        {"webview|list", {{"label", "main"}}, "The operation webview|list takes no argument \"label\""},
    };
    // Each refusal must match its sentence exactly, and the trace shows the key and arguments of a
    // failing case.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key + std::string(" ") + c.args.dump());
        EXPECT_EQ(error_of(c.key, c.args), c.error);
    }
}

}  // namespace
}  // namespace zarvel::shell::test_facilities
