/*
 * Parses and orders release versions written in a semantic-versioning form, and reads the update
 * server's release record. parse_version drops build metadata, splits off the pre-release part,
 * reads three plain numbers and checks each pre-release identifier. compare_versions orders two
 * parsed versions. parse_release validates the record's version with parse_version and picks the
 * entry for a platform key, such as the one platform_key gives. It then requires an https address
 * and a signature that decodes to at least one byte.
 */
#include "desktop/src/lib/updater/release.hpp"

#include <algorithm>
#include <charconv>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/url.hpp"

namespace zarvel::updater {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // Leading zeros are refused: "0" and "7" pass, "07" does not. from_chars also refuses values
    // beyond 64 bits.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        // Every separator yields a piece: "1..2" gives "1", "", "2", and a trailing "." gives an
        // empty last piece, which callers refuse.
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string text_member(const json::Json& obj, const char* key) {
    const json::Json* v = json::member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    // Build metadata after "+" is dropped before the "-" search, so "1.2.3-rc.1+b.7" leaves core
    // "1.2.3" and pre-release "rc.1".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view core = text;
    std::string_view pre;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    Version v;
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    if (!pre.empty()) {
        for (std::string_view id : split(pre, '.')) {
            if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
            // Numeric identifiers may not have leading zeros; "0a" counts as alphanumeric and
            // passes.
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version without a pre-release ranks above one with it. For 1.0.0 against 1.0.0-rc, true
    // compares above false and gives 1; two empty lists give 0.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
        int c = 0;
        // When both identifiers are numeric, the longer one is larger, and equal lengths compare
        // as text, which matches numeric order because leading zeros are refused. A numeric
        // identifier ranks below an alphanumeric one.
        if (an && bn)
            c = cmp(a.pre[i].size(), b.pre[i].size()) ? cmp(a.pre[i].size(), b.pre[i].size())
                                                      : cmp(a.pre[i], b.pre[i]);
        else if (an != bn)
            c = an ? -1 : 1;
        else
            c = cmp(a.pre[i], b.pre[i]);
        if (c) return c;
    }
    // When the shared identifiers are equal, the shorter list is lower, so 1.0.0-alpha comes below
    // 1.0.0-alpha.1.
    return cmp(a.pre.size(), b.pre.size());
}

std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

Result<Release> parse_release(std::string_view json_text, std::string_view platform) {
    auto doc = json::parse_strict(json_text);
    if (!doc || !doc->is_object()) return fail("The update server's answer is not a release record");
    Release r;
    // text_member gives an empty string for a missing or non-string member, so a missing version
    // fails the parse below.
    r.version = text_member(*doc, "version");
    if (!parse_version(r.version)) return fail("The update's version is not valid");
    r.notes = text_member(*doc, "notes");
    r.pub_date = text_member(*doc, "pub_date");
    const json::Json* platforms = json::member(*doc, "platforms");
    const json::Json* entry = platforms ? json::member(*platforms, platform) : nullptr;
    if (!entry || !entry->is_object()) return fail("There is no update for this platform");
    r.url = text_member(*entry, "url");
    auto u = url::parse(r.url);
    if (!u || u->scheme != "https") return fail("The update's address is not https");
    auto sig = base64_decode(text_member(*entry, "signature"));
    // The decoded bytes are stored unchanged; the only check here is that they are not empty.
    if (!sig || sig->empty()) return fail("The update's signature is malformed");
    r.signature.assign(sig->begin(), sig->end());
    return r;
}

}  // namespace zarvel::updater
