#pragma once
// URL parsing and serialisation after the WHATWG URL Standard, for the schemes a desktop program
// meets: the special schemes (http, https, ws, wss, ftp, file) in full, with host normalisation
// (lower-case ASCII, IDNA to ASCII, IPv4 and IPv6 forms), default ports dropped, "." and ".."
// segments resolved and the standard's percent-encoding; other schemes with an opaque host or path.
// A base URL allows relative references ("/a?b", "?q", "#f", "x/y").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::url {

struct Url {
    std::string scheme;                 // lower case, without the ':'
    std::string username;               // percent-encoded
    std::string password;               // percent-encoded
    std::optional<std::string> host;    // serialised: domain, dotted IPv4 or "[v6]"; "" for file:///
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // "/a/b" (or the opaque path of e.g. "mailto:x")
    bool opaque_path = false;
    std::optional<std::string> query;     // without the '?', percent-encoded; "" for a bare '?'
    std::optional<std::string> fragment;  // without the '#'

    bool special() const;
    // The whole URL in its standard serialisation.
    std::string href() const;
    // scheme "://" host [":" port] for http, https, ws, wss and ftp; "null" for any other scheme.
    std::string origin() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses input (optionally relative to base). The error names the failing part ("invalid host").
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);

// The two percent decoders of the program.
// Lenient: "%41" -> "A"; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Strict: nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace zarvel::url
