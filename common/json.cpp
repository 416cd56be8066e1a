/*
 * Parses JSON text into the shared Json type through a SAX handler that builds the tree itself, so
 * it can stop at a repeated key or too deep a nesting and give a sentence saying why. StrictSax
 * keeps a stack of pointers to the open arrays and objects, and each value goes into the top one,
 * or becomes the root when the stack is empty. parse_strict runs sax_parse with this handler and
 * turns a false return or a thrown exception into a failed Result. The integer readers accept a
 * Json number only when its kind and value fit the target width.
 */
#include "common/json.hpp"

#include <limits>
#include <vector>

namespace zarvel::json {

namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a key seen twice in one object and
// nesting deeper than kMaxDepth (the parser itself keeps its nesting on the heap; the value's copy and
// serialisation recurse).
class StrictSax : public nlohmann::json_sax<Json> {
public:
    Json root;
    // Set by key, too_deep and parse_error; it stays empty when place refuses a value, which
    // parse_strict reports as "parse failed".
    std::string error;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    // Depth is checked before anything is placed, so a refused container is never created; the new
    // object's slot is then pushed so its members land in it.
    bool start_object(std::size_t) override {
        if (too_deep()) return false;
        Json* p = place(Json::object());
        if (!p) return false;
        stack_.push_back(p);
        return true;
    }
    bool key(string_t& k) override {
        Json& obj = *stack_.back();
        // The check is per object: the same key in two sibling objects is fine, only a repeat
        // inside one object is refused.
        if (obj.contains(k)) {
            error = "duplicate key \"" + k + "\"";
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        Json* p = place(Json::array());
        if (!p) return false;
        stack_.push_back(p);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        error = "syntax error at byte " + std::to_string(position);
        return false;
    }

private:
    std::vector<Json*> stack_;
    std::string key_;
    bool started_ = false;

    // Stores v where the parse stands: as root when nothing is open (a second top-level value gets
    // nullptr), else appended to the open array or inserted under key_ in the open object. The
    // stored element's address is returned so that a new container can be pushed.
    Json* place(Json v) {
        if (stack_.empty()) {
            if (started_) return nullptr;
            started_ = true;
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            // The pointer to back() stays usable because, while the new child is open, every value
            // goes into the child and not into this array; by the time a later push_back could
            // move it, it has been popped.
            return &top.back();
        }
        // emplace never overwrites, so a key already present would give nullptr here.
        auto [it, inserted] = top.emplace(key_, std::move(v));
        return inserted ? &it.value() : nullptr;
    }
    bool put(Json v) { return place(std::move(v)) != nullptr; }
    bool too_deep() {
        if (stack_.size() < kMaxDepth) return false;
        error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return true;
    }
};

// Accepts only the library's unsigned and signed integer kinds; floats, strings and the rest give
// nullopt. A signed value passes only when it is non-negative and within T, so for uint8_t both -1
// and 300 fail.
template <class T>
std::optional<T> as_unsigned(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    }
    return std::nullopt;
}

// An unsigned value is compared with T's maximum widened to 64 bits, so 2^63 fails for int64_t; a
// signed value must lie in T's range, so 2^31 fails for int32_t.
template <class T>
std::optional<T> as_signed(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    }
    return std::nullopt;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    StrictSax sax;
    bool ok = false;
    try {
        // The last argument is sax_parse's strict flag, which makes any content after the first
        // value an error.
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    if (!ok) return fail("invalid JSON: " + (sax.error.empty() ? std::string("parse failed") : sax.error));
    return std::move(sax.root);
}

bool within_depth(std::string_view text, std::size_t max_depth) {
    // Counts open brackets outside strings; inside a string a backslash skips the next byte, so an
    // escaped quote does not end it. Closers at depth 0 are ignored. Example: with max_depth 2,
    // "[[[]]]" fails at the third '[', while brackets inside a string are never counted.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<std::uint64_t> as_u64(const Json& v) { return as_unsigned<std::uint64_t>(v); }
std::optional<std::uint32_t> as_u32(const Json& v) { return as_unsigned<std::uint32_t>(v); }
std::optional<std::uint16_t> as_u16(const Json& v) { return as_unsigned<std::uint16_t>(v); }
std::optional<std::uint8_t> as_u8(const Json& v) { return as_unsigned<std::uint8_t>(v); }
std::optional<std::int64_t> as_i64(const Json& v) { return as_signed<std::int64_t>(v); }
std::optional<std::int32_t> as_i32(const Json& v) { return as_signed<std::int32_t>(v); }

std::optional<double> as_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

const Json* member(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace zarvel::json
