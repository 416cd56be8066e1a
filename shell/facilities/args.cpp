/*
 * Every shell operation reads its arguments through Args: read or of builds one, check rejects a
 * non-object, missing menu arguments and any key not in the allowed list, and only then keeps a
 * pointer to the JSON. The typed getters (text, boolean, u32, i32, texts, bytes, rid) each go
 * through get, so a null member fails as missing rather than as the wrong type. Error sentences
 * come from wrong, missing and not_taken, worded by the Wording chosen at construction.
 */
#include "shell/facilities/args.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace zarvel::shell::facilities {

namespace {

// A key as a core sentence shows it: at most 60 code points, "?" for one that is not UTF-8.
std::string shown(std::string_view key) {
    // Core sentences may quote a page-chosen key, so it is cut to 60 code points, and bytes that
    // are not valid UTF-8 are replaced whole by "?" rather than put into the sentence.
    return is_valid_utf8(key) ? cut_code_points(key, 60) : std::string("?");
}

}  // namespace

std::optional<std::uint64_t> whole_number(const json::Json& v) {
    // Both integer forms are accepted: 5 parsed from a page arrives unsigned and passes here,
    // while -1 built in code is signed and fails the next test; 2.5 is neither and gives nullopt.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<ResourceTable::Id> resource_number(const json::Json& v) {
    auto n = whole_number(v);
    // Checking against the Id maximum refuses a too-large number instead of letting the cast wrap
    // it; if Id were 32-bit, 4294967296 would be refused rather than read as 0.
    if (!n || *n > std::numeric_limits<ResourceTable::Id>::max()) return std::nullopt;
    return static_cast<ResourceTable::Id>(*n);
}

Result<Args> Args::read(Wording wording, const InvokeCall& call, const std::vector<std::string>& keys) {
    Args args(wording, call.command);
    // A raw body is refused before any JSON is looked at, with the sentence worded for the family.
    if (call.raw()) {
        if (wording == Wording::core) return fail("The operation " + call.command + " takes no raw body");
        return fail(call.command + " takes JSON arguments");
    }
    const json::Json* given = call.args();
    // For core operations a null argument value is the same as none, so an operation that takes no
    // keys accepts both; menu keeps the null and check then refuses it as not an object.
    if (wording == Wording::core && given && given->is_null()) given = nullptr;
    return check(std::move(args), given, keys);
}

Result<Args> Args::of(Wording wording, std::string operation, const json::Json& given,
                      const std::vector<std::string>& keys) {
    return check(Args(wording, std::move(operation)), &given, keys);
}

Result<Args> Args::check(Args args, const json::Json* given, const std::vector<std::string>& keys) {
    // This runs before the menu presence check, so a null or list given to a menu operation fails
    // with the same "takes JSON arguments" sentence as absent arguments.
    if (given && !given->is_object()) {
        if (args.wording_ == Wording::core) return fail("The arguments of " + args.operation_ + " must be an object");
        return fail(args.operation_ + " takes JSON arguments");
    }
    if (!given && args.wording_ == Wording::menu) return fail(args.operation_ + " takes JSON arguments");
    if (given) {
        // Each given key must appear in keys; the first one that does not stops the check, so with
        // keys {"event"} a call carrying "event" and "x" fails on "x".
        for (const auto& [key, value] : given->items())
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) return fail(args.not_taken(key));
    }
    args.args_ = given;
    return args;
}

const json::Json* Args::get(std::string_view key) const {
    if (!args_) return nullptr;
    const json::Json* value = json::member(*args_, key);
    // A member present but null comes back as nullptr, which is what makes has, the optional
    // getters and missing treat an explicit null as not given.
    return value && !value->is_null() ? value : nullptr;
}

std::string Args::wrong(std::string_view key, std::string_view what) const {
    return "The argument \"" + std::string(key) + "\" of " + operation_ + " must be " + std::string(what);
}

std::string Args::missing(std::string_view key) const {
    return (wording_ == Wording::core ? "The operation " : "") + operation_ + " needs the argument \"" +
           std::string(key) + "\"";
}

std::string Args::not_taken(std::string_view key) const {
    // Only the core wording shortens the key through shown; the menu sentence quotes the key as
    // given.
    if (wording_ == Wording::core) return "The operation " + operation_ + " takes no argument \"" + shown(key) + "\"";
    return operation_ + " does not take \"" + std::string(key) + "\"";
}

Result<std::string> Args::text(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    if (!v->is_string()) return fail(wrong(key, "a text"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    // Absence gives an empty optional, but a present value of the wrong type still fails through
    // text rather than being ignored.
    if (!has(key)) return std::optional<std::string>{};
    auto value = text(key);
    if (!value) return fail(value.error());
    return std::optional<std::string>(std::move(*value));
}

Result<bool> Args::boolean(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    if (!v->is_boolean()) return fail(wrong(key, "true or false"));
    return v->get<bool>();
}

Result<std::optional<bool>> Args::optional_bool(std::string_view key) const {
    if (!has(key)) return std::optional<bool>{};
    auto value = boolean(key);
    if (!value) return fail(value.error());
    return std::optional<bool>(*value);
}

Result<std::uint32_t> Args::u32(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    auto n = json::as_u32(*v);
    if (!n) return fail(wrong(key, "a whole number from 0 to 4294967295"));
    return *n;
}

Result<std::int32_t> Args::i32(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    auto n = json::as_i32(*v);
    if (!n) return fail(wrong(key, "a whole number"));
    return *n;
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    if (!v->is_array()) return fail(wrong(key, "a list of texts"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string()) return fail(wrong(key, "a list of texts"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    // A string is taken as base64 and an array as separate byte values; if any element is not a
    // byte (for example 256), the whole list is refused and no partial result is returned.
    if (v->is_string()) {
        auto decoded = base64_decode(v->get_ref<const std::string&>());
        if (!decoded) return fail(wrong(key, "a list of bytes or base64 text"));
        return std::move(*decoded);
    }
    if (!v->is_array()) return fail(wrong(key, "a list of bytes or base64 text"));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        auto b = json::as_u8(item);
        if (!b) return fail(wrong(key, "a list of bytes or base64 text"));
        out.push_back(*b);
    }
    return out;
}

Result<ResourceTable::Id> Args::rid(std::string_view key) const {
    const json::Json* v = get(key);
    if (!v) return fail(missing(key));
    auto n = resource_number(*v);
    if (!n) return fail(wrong(key, "a resource number"));
    return *n;
}

}  // namespace zarvel::shell::facilities
