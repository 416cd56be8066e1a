/*
 * Keeps each hive as one JSON document of keys and values. The document is loaded whole into a map
 * keyed by lower-cased path and written back whole. Readers go through snapshot, which reads the
 * file without a lock and treats any failure as an empty hive. Writers go through change, which
 * takes the hive's lock, reloads the file, applies one edit and stores the result, so each edit
 * starts from what other writers last stored. Key paths are rebuilt by split_key before lookup, so
 * doubled or trailing backslashes name the same key.
 */
#include "platform/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::platform::registry {

namespace fs = std::filesystem;

namespace {

// Size limit handed to read_regular_file whenever a hive is loaded.
constexpr std::size_t kMaxHiveBytes = 16 * 1024 * 1024;

// One key: path keeps the spelling used when the key was first created, and values keep their
// first-write order; lookups by value name ignore ASCII case.
struct Key {
    std::string path;  // as first created
    std::vector<std::pair<std::string, Value>> values;
};

// Lower-cased path -> key. Parents are stored as keys of their own.
using Tree = std::map<std::string, Key>;

std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Looping while i <= size lets a last piece that ends at the string's end be taken; after it,
    // i becomes size + 1 and the loop stops.
    while (i <= key.size()) {
        auto j = key.find('\\', i);
        if (j == std::string_view::npos) j = key.size();
        if (j > i) parts.emplace_back(key.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// Joins the first count parts with backslashes; ensure uses it to build each ancestor's path in
// turn.
std::string join_key(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    return out;
}

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::sz: return "sz";
        case Kind::expand_sz: return "expand_sz";
        case Kind::multi_sz: return "multi_sz";
        case Kind::dword: return "dword";
        case Kind::binary: return "binary";
    }
    // Reached only for a Kind outside the listed enumerators, which is then written as sz.
    return "sz";
}

// Inverse of kind_name; a kind name it does not know makes load report the file damaged.
std::optional<Kind> kind_from(std::string_view s) {
    for (Kind k : {Kind::sz, Kind::expand_sz, Kind::multi_sz, Kind::dword, Kind::binary})
        if (s == kind_name(k)) return k;
    return std::nullopt;
}

// Two lower-case hex digits per byte, high nibble first: 0xAB becomes "ab".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Accepts only what hex writes: an even count of lower-case digits. "AB" or "abc" yields none, and
// load then reports the file damaged.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

const char* hive_name(Hive h) { return h == Hive::current_user ? "current_user" : "local_machine"; }

// A hive file that cannot be read or understood is an empty hive for readers; writers refuse to
// replace it, so that nothing a user had is thrown away.
Result<Tree> load(const fs::path& file) {
    Tree tree;
    auto text = files::read_regular_file(file, kMaxHiveBytes);
    if (!text) {
        // A hive file that does not exist yet is an empty hive, not an error.
        if (text.error().kind == files::ReadError::missing) return tree;
        return fail("The registry file " + file.string() + " can't be read: " + text.error().message);
    }
    auto doc = json::parse_strict(*text);
    if (!doc || !doc->is_object() || !doc->contains("keys") || !(*doc)["keys"].is_array())
        return fail("The registry file " + file.string() + " is damaged.");
    for (const auto& k : (*doc)["keys"]) {
        if (!k.is_object() || !k.contains("path") || !k["path"].is_string() || !k.contains("values") ||
            !k["values"].is_array())
            return fail("The registry file " + file.string() + " is damaged.");
        Key key;
        key.path = k["path"].get<std::string>();
        for (const auto& v : k["values"]) {
            if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("kind") ||
                !v["kind"].is_string() || !v.contains("data"))
                return fail("The registry file " + file.string() + " is damaged.");
            auto kind = kind_from(v["kind"].get<std::string>());
            if (!kind) return fail("The registry file " + file.string() + " is damaged.");
            Value value;
            value.kind = *kind;
            const auto& data = v["data"];
            if (*kind == Kind::dword) {
                auto n = json::as_u32(data);
                if (!n) return fail("The registry file " + file.string() + " is damaged.");
                value.dword = *n;
            } else if (*kind == Kind::binary) {
                auto b = data.is_string() ? unhex(data.get<std::string>()) : std::nullopt;
                if (!b) return fail("The registry file " + file.string() + " is damaged.");
                value.bytes = std::move(*b);
            } else {
                if (!data.is_string()) return fail("The registry file " + file.string() + " is damaged.");
                value.text = data.get<std::string>();
            }
            key.values.emplace_back(v["name"].get<std::string>(), std::move(value));
        }
        // Paths that differ only in case collapse to one entry; the later one in the file wins.
        tree[ascii_lower(key.path)] = std::move(key);
    }
    return tree;
}

// Writes keys in the map's lower-cased path order and each key's values in their stored order,
// with dword as a JSON number and binary as hex text.
Status store(const fs::path& file, const Tree& tree) {
    json::Json keys = json::Json::array();
    for (const auto& [lower, key] : tree) {
        json::Json values = json::Json::array();
        for (const auto& [name, v] : key.values) {
            json::Json entry = json::Json::object();
            entry["name"] = name;
            entry["kind"] = kind_name(v.kind);
            if (v.kind == Kind::dword)
                entry["data"] = v.dword;
            else if (v.kind == Kind::binary)
                entry["data"] = hex(v.bytes);
            else
                entry["data"] = v.text;
            values.push_back(std::move(entry));
        }
        json::Json k = json::Json::object();
        k["path"] = key.path;
        k["values"] = std::move(values);
        keys.push_back(std::move(k));
    }
    json::Json doc = json::Json::object();
    doc["keys"] = std::move(keys);
    // The folder is made first so that a hive's first write succeeds; the file is then replaced
    // atomically with owner-only permissions.
    if (auto st = files::ensure_private_dir(file.parent_path()); !st) return st;
    return files::write_file_atomic(file, json::dump(doc) + "\n", 0600);
}

// An exclusive lock beside the hive file, held while a change reads and rewrites it.
class HiveLock {
public:
    explicit HiveLock(const fs::path& file) {
        std::error_code ec;
        // Creates the folder so that the lock file can be opened even before the hive file exists.
        fs::create_directories(file.parent_path(), ec);
        // The lock file is the hive file's name plus .lock; O_NOFOLLOW refuses a symbolic link as
        // its last component.
        fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            // Waits for the exclusive lock again whenever a signal interrupts the wait.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~HiveLock() {
        // Closing the descriptor also releases the flock lock.
        if (fd_ >= 0) ::close(fd_);
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Runs one edit under the hive lock: load, edit, store. Loading inside the lock picks up whatever
// another process stored in the meantime, so its keys survive this write. When the edit returns a
// failure, nothing is stored.
template <class F>
Status change(Hive hive, F&& edit) {
    auto file = hive_file(hive);
    if (!file) return fail("The registry has no folder to live in.");
    HiveLock lock(*file);
    if (!lock.held()) return fail("The registry can't be locked: " + std::string(std::strerror(errno)));
    auto tree = load(*file);
    if (!tree) return fail(tree.error());
    if (auto st = edit(*tree); !st) return st;
    return store(*file, *tree);
}

// Unlocked read for queries; a hive with no file location, or a file that can't be read or is
// damaged, gives an empty tree, so readers see missing keys rather than errors.
Tree snapshot(Hive hive) {
    auto file = hive_file(hive);
    if (!file) return {};
    auto tree = load(*file);
    return tree ? std::move(*tree) : Tree{};
}

// Creates the key and its parents in the tree; the key's lower-cased path.
Result<std::string> ensure(Tree& tree, std::string_view key) {
    auto parts = split_key(key);
    // An empty key, or one made only of backslashes, has no parts and is refused.
    if (parts.empty()) return fail("A registry key needs a name.");
    std::string lower;
    // Walks prefixes of growing length, so Software\Foo adds software and then software\foo; keys
    // already present keep their original spelling.
    for (std::size_t i = 1; i <= parts.size(); ++i) {
        std::string path = join_key(parts, i);
        lower = ascii_lower(path);
        if (!tree.contains(lower)) tree[lower] = Key{path, {}};
    }
    return lower;
}

std::string lower_key(std::string_view key) { return ascii_lower(join_key(split_key(key), split_key(key).size())); }

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

// The environment folder is used only when it is set, non-empty and absolute. Without a
// configuration home the current user's hive has no file, so reads see nothing and writes fail.
std::optional<fs::path> hive_file(Hive hive) {
    const std::string name = std::string(hive_name(hive)) + ".json";
    if (const char* dir = std::getenv("ZARVEL_REGISTRY_DIR"); dir && *dir && fs::path(dir).is_absolute())
        return fs::path(dir) / name;
    if (hive == Hive::local_machine) return fs::path("/etc/zarvel/registry") / name;
    auto cfg = config_home();
    if (!cfg) return std::nullopt;
    return *cfg / "zarvel" / "registry" / name;
}

bool key_exists(Hive hive, std::string_view key) { return snapshot(hive).contains(lower_key(key)); }

Status create_key(Hive hive, std::string_view key) {
    return change(hive, [&](Tree& tree) -> Status {
        if (auto k = ensure(tree, key); !k) return fail(k.error());
        return {};
    });
}

Status set_value(Hive hive, std::string_view key, std::string_view name, const Value& value) {
    return change(hive, [&](Tree& tree) -> Status {
        auto k = ensure(tree, key);
        if (!k) return fail(k.error());
        auto& values = tree[*k].values;
        // A name matching in any case has its value replaced in place, keeping its first spelling
        // and position; a new name is appended, which keeps first-write order.
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return same_name(v.first, name); });
        if (it != values.end())
            it->second = value;
        else
            values.emplace_back(std::string(name), value);
        return {};
    });
}

Status set_string(Hive hive, std::string_view key, std::string_view name, std::string_view text) {
    Value v;
    v.kind = Kind::sz;
    v.text = std::string(text);
    return set_value(hive, key, name, v);
}

Status set_dword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value) {
    Value v;
    v.kind = Kind::dword;
    v.dword = value;
    return set_value(hive, key, name, v);
}

// Scans the key's values in stored order and returns the first whose name matches without regard
// to case.
std::optional<Value> get_value(Hive hive, std::string_view key, std::string_view name) {
    auto tree = snapshot(hive);
    auto it = tree.find(lower_key(key));
    if (it == tree.end()) return std::nullopt;
    for (const auto& [n, v] : it->second.values)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

std::optional<std::string> get_text(Hive hive, std::string_view key, std::string_view name) {
    auto v = get_value(hive, key, name);
    if (!v) return std::nullopt;
    if (v->kind == Kind::sz || v->kind == Kind::expand_sz) {
        std::string t = v->text;
        while (!t.empty() && t.back() == '\0') t.pop_back();
        return t;
    }
    if (v->kind == Kind::multi_sz) {
        std::string t = v->text;
        while (!t.empty() && t.back() == '\0') t.pop_back();
        // Inner NULs separate items: stored a, NUL, b, NUL, NUL becomes a, line feed, b.
        std::replace(t.begin(), t.end(), '\0', '\n');
        return t;
    }
    return std::nullopt;
}

std::vector<std::string> subkeys(Hive hive, std::string_view key) {
    auto tree = snapshot(hive);
    const std::string base = lower_key(key);
    if (!tree.contains(base)) return {};
    const std::string prefix = base + "\\";
    std::vector<std::string> names;
    // All descendants of base share the prefix base plus backslash, so they sit together in the
    // sorted map from lower_bound on. The backslash keeps a sibling such as ab out when listing a.
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix); ++it) {
        std::string_view rest(it->first);
        rest.remove_prefix(prefix.size());
        // Deeper descendants are skipped, so only direct children are listed.
        if (rest.find('\\') != std::string_view::npos) continue;
        // The name comes from the stored path, so it keeps its created case; the order follows the
        // lower-cased map keys.
        auto parts = split_key(it->second.path);
        names.push_back(parts.back());
    }
    return names;
}

Status delete_value(Hive hive, std::string_view key, std::string_view name) {
    return change(hive, [&](Tree& tree) -> Status {
        // The key and the value name are both matched without regard to case; the key itself stays
        // even when its last value is removed.
        auto it = tree.find(lower_key(key));
        if (it == tree.end()) return fail("The registry key does not exist.");
        auto& values = it->second.values;
        auto v = std::find_if(values.begin(), values.end(), [&](const auto& x) { return same_name(x.first, name); });
        if (v == values.end()) return fail("The registry value does not exist.");
        values.erase(v);
        return {};
    });
}

Status delete_tree(Hive hive, std::string_view key) {
    return change(hive, [&](Tree& tree) -> Status {
        const std::string base = lower_key(key);
        if (!tree.contains(base)) return fail("The registry key does not exist.");
        const std::string prefix = base + "\\";
        // Removes base and every descendant; the prefix with its trailing backslash spares foobar
        // when deleting foo. The parents of base are left in place.
        for (auto it = tree.begin(); it != tree.end();) {
            if (it->first == base || it->first.starts_with(prefix))
                it = tree.erase(it);
            else
                ++it;
        }
        return {};
    });
}

}  // namespace zarvel::platform::registry
