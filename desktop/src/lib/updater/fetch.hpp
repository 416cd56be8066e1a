#pragma once
// HTTPS requests of the updater (libcurl): https only, redirects followed only to https, bounded
// answers, the system's trust store (plus an extra CA file where one is set).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zarvel::updater {

struct FetchOptions {
    std::optional<std::filesystem::path> ca_file;  // trust anchors instead of the system's (tests)
    long connect_timeout_seconds = 15;
    long timeout_seconds = 600;
    std::string user_agent = "Zarvel updater";
};

// GET url; the body of a 200 answer of at most max_bytes.
Result<std::string> https_get(std::string_view url, std::uint64_t max_bytes, const FetchOptions& options);
// GET url into fd (written from its current position); at most max_bytes.
Status https_download(std::string_view url, int fd, std::uint64_t max_bytes, const FetchOptions& options);

}  // namespace zarvel::updater
