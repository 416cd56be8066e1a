// The path facility: the user's well-known folders, and pure operations on path texts (POSIX form,
// "/" as separator). Nothing here touches the file system except reading the working folder.
#include <filesystem>
#include <map>
#include <system_error>

#include "common/text.hpp"
#include "platform/known_folders.hpp"
#include "shell/facilities/core_common.hpp"

namespace zarvel::shell::facilities::core {

namespace {

using Json = json::Json;
namespace fs = std::filesystem;

// Drops trailing separators but keeps a lone root, so "a/b//" becomes "a/b" and both "/" and "//"
// become "/".
std::string strip_trailing_separators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "." and ".." resolved lexically, repeated separators merged, no trailing separator.
std::string normalize(const std::string& path) {
    if (path.empty()) return ".";
    // lexically_normal keeps a trailing separator ("a/b/.." gives "a/"), so it is stripped here;
    // only the root may end in '/'.
    std::string out = strip_trailing_separators(fs::path(path).lexically_normal().string());
    // Falls back to "." if normalizing leaves nothing, so callers never receive an empty path.
    return out.empty() ? "." : out;
}

// Skips empty parts and glues the rest with '/', so a later absolute part does not reset the path:
// ["a", "/b"] gives "a//b", which normalizes to "a/b". No usable parts give ".".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    return normalize(out);
}

// Walks the parts from the right, putting each non-empty one in front, and stops after the first
// absolute one: ["/x", "/y", "z"] keeps ["/y", "z"] and gives "/y/z". Without any absolute part
// the working folder is put in front.
Result<std::string> resolve(const std::vector<std::string>& parts) {
    std::vector<std::string> used;
    bool absolute = false;
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty()) continue;
        used.insert(used.begin(), *it);
        absolute = it->front() == '/';
    }
    if (!absolute) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        // Reading the working folder is the only step here that can fail.
        if (ec) return fail("The working folder is not known");
        used.insert(used.begin(), cwd.string());
    }
    return join(used);
}

// Works on text only: "a/b/" gives "a", "a//b" gives "a", "/a" and "/" give "/", and a name
// without a separator gives ".".
std::string dirname(const std::string& path) {
    const std::string trimmed = strip_trailing_separators(path);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    std::string parent = strip_trailing_separators(trimmed.substr(0, slash));
    return parent.empty() ? "/" : parent;
}

// The last component; empty for "/".
std::string last_component(const std::string& path) {
    const std::string trimmed = strip_trailing_separators(path);
    if (trimmed == "/") return {};
    const auto slash = trimmed.rfind('/');
    // Without a separator the whole trimmed text is the name, so "a/b/" gives "b" and "notes"
    // gives "notes".
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Per-application folders are the base folder plus the application identifier; the call fails if
// either is missing.
Result<fs::path> with_identifier(const App& app, std::optional<fs::path> base, const char* what) {
    if (!base) return fail(std::string("The ") + what + " folder is not known for this user");
    if (app.identifier().empty()) return fail("The application has no identifier");
    return *base / app.identifier();
}

Result<fs::path> known_folder(const App& app, const std::string& name) {
    using Finder = std::optional<fs::path> (*)();
    // The second string in each entry is the folder's word in the failure message; "data" and
    // "localData" both map to the same user data folder.
    static const std::map<std::string, std::pair<Finder, const char*>, std::less<>> kPlain = {
        {"home", {&platform::home_dir, "home"}},
        {"config", {&platform::config_home, "configuration"}},
        {"data", {&platform::data_home, "data"}},
        {"localData", {&platform::data_home, "data"}},
        {"runtime", {&platform::runtime_dir, "runtime"}},
        {"video", {&platform::videos_dir, "videos"}},
        {"desktop", {&platform::desktop_dir, "desktop"}},
    };
    if (auto it = kPlain.find(name); it != kPlain.end()) {
        auto found = it->second.first();
        if (!found)
            return fail(std::string("The ") + it->second.second + " folder is not known for this user");
        return *found;
    }
    // "appLocalData" is the same folder as "appData".
    if (name == "appConfig") return with_identifier(app, platform::config_home(), "configuration");
    if (name == "appData" || name == "appLocalData")
        return with_identifier(app, platform::data_home(), "data");
    if (name == "temp") {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) return fail("The temporary folder is not known");
        return temp;
    }
    // The unknown name is cut to 40 code points before it goes into the message.
    return fail("There is no well-known folder called \"" + cut_code_points(name, 40) + "\"");
}

// An operation on one path text (and the further arguments it names).
Operation on_path(std::function<Result<Json>(const Args&, const std::string&)> body,
                  std::vector<std::string> more = {}) {
    // "path" is always the first key; the keys the caller names come after it.
    more.insert(more.begin(), "path");
    // Argument errors and a "path" that is not text fail before the body runs, so each body gets a
    // text path, which may be empty.
    return [body, keys = std::move(more)](App&, const InvokeCall& call) -> Result<Json> {
        auto args = Args::read(Wording::core, call, keys);
        if (!args) return fail(args.error());
        auto path = args->text("path");
        if (!path) return fail(path.error());
        return body(*args, *path);
    };
}

// Reads "paths" as a list of texts and gives the list, empty entries included, to the body.
Operation on_paths(std::function<Result<Json>(const std::vector<std::string>&)> body) {
    return [body](App&, const InvokeCall& call) -> Result<Json> {
        auto args = Args::read(Wording::core, call, {"paths"});
        if (!args) return fail(args.error());
        auto paths = args->texts("paths");
        if (!paths) return fail(paths.error());
        return body(*paths);
    };
}

}  // namespace

Status register_path_facility(App& app) {
    return register_all(
        app, "path",
        {
            {"resolve_directory",
             [](App& a, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {"directory"});
                 if (!args) return fail(args.error());
                 auto name = args->text("directory");
                 if (!name) return fail(name.error());
                 auto folder = known_folder(a, *name);
                 if (!folder) return fail(folder.error());
                 // Normalized so the folder comes back without a trailing separator.
                 return normalize(folder->string());
             }},
            {"resolve", on_paths([](const std::vector<std::string>& paths) -> Result<Json> {
                 auto out = resolve(paths);
                 if (!out) return fail(out.error());
                 return *out;
             })},
            {"join",
             on_paths([](const std::vector<std::string>& paths) -> Result<Json> { return join(paths); })},
            {"normalize",
             on_path([](const Args&, const std::string& path) -> Result<Json> { return normalize(path); })},
            {"is_absolute", on_path([](const Args&, const std::string& path) -> Result<Json> {
                 // A purely textual check on the first character; the path is never looked up on
                 // disk.
                 return !path.empty() && path.front() == '/';
             })},
            {"dirname", on_path([](const Args& args, const std::string& path) -> Result<Json> {
                 if (path.empty()) return fail(args.wrong("path", "a non-empty path"));
                 return dirname(path);
             })},
            {"extname", on_path([](const Args& args, const std::string& path) -> Result<Json> {
                 if (path.empty()) return fail(args.wrong("path", "a non-empty path"));
                 // "archive.tar.gz" → "gz"; ".profile" and "notes" have none.
                 std::string ext = fs::path(last_component(path)).extension().string();
                 // A name ending in a lone dot, such as "notes.", gives the extension "." and so
                 // counts as having none.
                 if (ext.size() < 2) return fail("The path has no extension");
                 return ext.substr(1);
             })},
            {"basename", on_path(
                             [](const Args& args, const std::string& path) -> Result<Json> {
                                 if (path.empty()) return fail(args.wrong("path", "a non-empty path"));
                                 std::string name = last_component(path);
                                 // A path that is only separators leaves no name, which counts as
                                 // an error rather than an empty answer.
                                 if (name.empty()) return fail("The path has no last component");
                                 auto ext = args.optional_text("ext");
                                 if (!ext) return fail(ext.error());
                                 // The suffix goes as given ("a.html" with ".html" → "a"), unless it is the
                                 // whole name.
                                 if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() &&
                                     name.ends_with(**ext))
                                     name.resize(name.size() - (*ext)->size());
                                 return name;
                             },
                             {"ext"})},
        });
}

}  // namespace zarvel::shell::facilities::core
