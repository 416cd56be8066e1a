/*
 * TestPayload owns five program byte strings and a manifest text, and builds a Payload whose
 * program spans point into those strings. rebind sets them up after construction. Copying is
 * deleted because a copy's spans would point into the original's strings. Without explicit
 * manifest text, the manifest lists each program's SHA-256 hex digest under screen_protocol 3.
 * listed() and layout() let tests build altered manifests in the same byte layout.
 */
#pragma once
// A media payload of a test's own: program bytes and a manifest in the carried layout.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "desktop/src/media_runtime/media_runtime.hpp"

namespace zarvel::test {

using media_runtime::kProgramCount;
using media_runtime::kProgramNames;
using media_runtime::Payload;

struct TestPayload {
    std::array<std::string, kProgramCount> bytes;
    std::string manifest;
    Payload payload;

    // An empty manifest_text selects the default manifest, so an empty manifest can never be
    // passed through here.
    explicit TestPayload(std::array<std::string, kProgramCount> programs, std::string manifest_text = {})
        : bytes(std::move(programs)) {
        if (manifest_text.empty()) {
            std::vector<std::pair<std::string, std::string>> files;
            for (std::size_t i = 0; i < kProgramCount; ++i)
                files.emplace_back(std::string(kProgramNames[i]), sha256_hex(bytes[i]));
            manifest_text = layout(3, files);
        }
        manifest = std::move(manifest_text);
        // Must run after bytes and manifest hold their final values, because the payload refers to
        // their storage.
        rebind();
    }
    // The payload's spans point into this record's own strings.
    TestPayload(const TestPayload&) = delete;
    TestPayload& operator=(const TestPayload&) = delete;
    void rebind() {
        payload.manifest = manifest;
        for (std::size_t i = 0; i < kProgramCount; ++i)
            payload.programs[i] = {
                kProgramNames[i],
                std::span(reinterpret_cast<const std::uint8_t*>(bytes[i].data()), bytes[i].size())};
    }
    // Lines end in CRLF with fixed indentation, two spaces after each colon, commas between
    // entries and no final newline. extra goes in verbatim, so it must carry its own comma and
    // CRLF. For example, layout(3, {{"x","ab"}}) gives "{\r\n    \"screen_protocol\":  3,\r\n
    // \"files\":  {\r\n                  \"x\":  \"ab\"\r\n              }\r\n}".
    static std::string layout(int protocol, const std::vector<std::pair<std::string, std::string>>& files,
                              std::string extra = {}) {
        std::string m = "{\r\n    \"screen_protocol\":  " + std::to_string(protocol) + ",\r\n" + extra +
                        "    \"files\":  {\r\n";
        for (std::size_t i = 0; i < files.size(); ++i)
            m += "                  \"" + files[i].first + "\":  \"" + files[i].second + "\"" +
                 (i + 1 < files.size() ? "," : "") + "\r\n";
        return m + "              }\r\n}";
    }
    // Returns the default name and digest pairs, so a test can change, drop or add one entry and
    // pass the result to layout.
    std::vector<std::pair<std::string, std::string>> listed() const {
        std::vector<std::pair<std::string, std::string>> files;
        for (std::size_t i = 0; i < kProgramCount; ++i)
            files.emplace_back(std::string(kProgramNames[i]), sha256_hex(bytes[i]));
        return files;
    }
};

}  // namespace zarvel::test
