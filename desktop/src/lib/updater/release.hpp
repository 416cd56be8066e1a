#pragma once
// The release record the update endpoints answer, and version order.
//   {"version": "1.6.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of the .minisig file>"}}}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::updater {

// MAJOR.MINOR.PATCH with an optional pre-release ("-beta.1") and build part ("+abc", ignored).
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
};
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: negative, 0 or positive.
int compare_versions(const Version& a, const Version& b);

// This build's key in the release record's platform map.
std::string_view platform_key();

struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // of this platform's package; https
    std::string signature;  // the .minisig file's text (decoded from the record's base64)
};

// Reads a release record and takes the entry of `platform`.
Result<Release> parse_release(std::string_view json_text, std::string_view platform);

}  // namespace zarvel::updater
