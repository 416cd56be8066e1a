// zarvel-asset-packer: packs a front-end folder into a C++ source holding the static asset table.
//
//   zarvel-asset-packer <folder> <output.cpp> <function name> [--exclude <top-level folder>]...
//
// Excluded folders are packed elsewhere (the isolation page is served under its own scheme).
// Every regular file of the folder becomes one entry keyed by its path with a leading "/", compressed
// on its own with brotli. Every script (".js") adds its "'sha256-<base64>'" source to the script hash
// list, in walk order: the entries of each folder in case-insensitive name order, a folder's contents
// where its name sorts. Every HTML page gets an empty list of further hashes. Each compressed entry
// is decoded again and compared with the file before anything is written; a mismatch fails the build.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace {

struct PackedFile {
    std::string key;  // "/assets/main.js"
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> compressed;
};

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return zarvel::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool read_all(const fs::path& p, std::vector<std::uint8_t>& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Folder entries in case-insensitive name order (ties broken by the exact bytes, for a stable walk).
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const std::string an = a.path().filename().string(), bn = b.path().filename().string();
        const std::string al = zarvel::ascii_lower(an), bl = zarvel::ascii_lower(bn);
        if (al != bl) return al < bl;
        return an < bn;
    });
    return entries;
}

std::vector<std::string> g_excluded;

bool walk(const fs::path& dir, const std::string& prefix, std::vector<PackedFile>& out) {
    for (const auto& e : sorted_entries(dir)) {
        const auto st = e.symlink_status();
        const std::string name = e.path().filename().string();
        if (prefix == "/" && std::find(g_excluded.begin(), g_excluded.end(), name) != g_excluded.end())
            continue;
        if (fs::is_directory(st)) {
            if (!walk(e.path(), prefix + name + "/", out)) return false;
        } else if (fs::is_regular_file(st)) {
            PackedFile f;
            f.key = prefix + name;
            if (!read_all(e.path(), f.bytes)) {
                std::cerr << "[asset-packer] cannot read " << e.path() << "\n";
                return false;
            }
            out.push_back(std::move(f));
        } else {
            std::cerr << "[asset-packer] skipping " << e.path() << " (not a regular file)\n";
        }
    }
    return true;
}

BrotliEncoderMode mode_for(std::string_view key) {
    for (auto ext : {".woff", ".woff2", ".ttf", ".otf"})
        if (ends_with_ci(key, ext)) return BROTLI_MODE_FONT;
    for (auto ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".md"})
        if (ends_with_ci(key, ext)) return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

bool compress(PackedFile& f) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(f.bytes.size());
    if (out_size == 0) out_size = f.bytes.size() + 1024;
    f.compressed.resize(out_size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(f.key), f.bytes.size(),
                               f.bytes.data(), &out_size, f.compressed.data()))
        return false;
    f.compressed.resize(out_size);
    return true;
}

// The round trip the program will do at run time: the stream must decode to exactly the file.
bool verify(const PackedFile& f) {
    std::vector<std::uint8_t> back(f.bytes.size() + 1);
    std::size_t decoded = back.size();
    if (BrotliDecoderDecompress(f.compressed.size(), f.compressed.data(), &decoded, back.data()) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        return false;
    return decoded == f.bytes.size() && std::equal(f.bytes.begin(), f.bytes.end(), back.begin());
}

// A C++ string literal for any bytes (octal escapes outside plain printable ASCII).
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string generate(const std::vector<PackedFile>& walk_order, const std::string& function) {
    std::vector<const PackedFile*> by_key;
    for (const auto& f : walk_order) by_key.push_back(&f);
    std::sort(by_key.begin(), by_key.end(), [](auto* a, auto* b) { return a->key < b->key; });

    std::ostringstream o;
    o << "// Generated by zarvel-asset-packer. Do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"desktop/config/assets.hpp\"\n\n"
      << "namespace zarvel::config {\nnamespace {\n\n";
    for (std::size_t i = 0; i < by_key.size(); ++i) {
        o << "// " << by_key[i]->key << "\n";
        o << "alignas(16) const std::uint8_t k" << function << "_" << i << "[] = {";
        const auto& c = by_key[i]->compressed;
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (j % 20 == 0) o << "\n    ";
            o << static_cast<unsigned>(c[j]) << ",";
        }
        o << "\n};\n";
    }
    o << "\nconst AssetEntry k" << function << "_entries[] = {\n";
    for (std::size_t i = 0; i < by_key.size(); ++i)
        o << "    {" << literal(by_key[i]->key) << ", {k" << function << "_" << i << ", sizeof k" << function
          << "_" << i << "}, " << by_key[i]->bytes.size() << "u},\n";
    o << "};\n\n";

    std::vector<std::string> hashes;
    for (const auto& f : walk_order) {
        if (!ends_with_ci(f.key, ".js")) continue;
        const auto digest = zarvel::sha256(std::span<const std::uint8_t>(f.bytes));
        hashes.push_back("'sha256-" + zarvel::base64_encode(std::span<const std::uint8_t>(digest)) + "'");
    }
    if (!hashes.empty()) {
        o << "const std::string_view k" << function << "_hashes[] = {\n";
        for (const auto& h : hashes) o << "    " << literal(h) << ",\n";
        o << "};\n\n";
    }

    std::vector<std::string> pages;
    for (const auto* f : by_key)
        if (ends_with_ci(f->key, ".html")) pages.push_back(f->key);
    if (!pages.empty()) {
        o << "const PageHashes k" << function << "_pages[] = {\n";
        for (const auto& p : pages) o << "    {" << literal(p) << ", {}},\n";
        o << "};\n\n";
    }

    o << "}  // namespace\n\nconst AssetTable& " << function << "() {\n"
      << "    static const AssetTable table{\n"
      << "        " << (by_key.empty() ? "{}" : "k" + function + "_entries") << ",\n"
      << "        " << (hashes.empty() ? "{}" : "k" + function + "_hashes") << ",\n"
      << "        " << (pages.empty() ? "{}" : "k" + function + "_pages") << ",\n"
      << "    };\n    return table;\n}\n\n}  // namespace zarvel::config\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::cerr
            << "usage: zarvel-asset-packer <folder> <output.cpp> <function name> [--exclude <folder>]...\n";
        return 2;
    }
    for (int i = 4; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) != "--exclude") {
            std::cerr << "[asset-packer] unknown option " << argv[i] << "\n";
            return 2;
        }
        g_excluded.emplace_back(argv[i + 1]);
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    const std::string function = argv[3];
    zarvel::crypto_init();

    std::vector<PackedFile> files;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        std::cerr << "[asset-packer] " << root << " is not a folder\n";
        return 1;
    }
    try {
        if (!walk(root, "/", files)) return 1;
    } catch (const fs::filesystem_error& e) {
        std::cerr << "[asset-packer] " << e.what() << "\n";
        return 1;
    }
    for (auto& f : files) {
        if (!zarvel::is_valid_utf8(f.key)) {
            std::cerr << "[asset-packer] file name is not UTF-8: " << f.key << "\n";
            return 1;
        }
        if (!compress(f)) {
            std::cerr << "[asset-packer] cannot compress " << f.key << "\n";
            return 1;
        }
        if (!verify(f)) {
            std::cerr << "[asset-packer] " << f.key << " does not decode back to the file\n";
            return 1;
        }
    }

    const fs::path temp = output.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << generate(files, function);
        if (!out) {
            std::cerr << "[asset-packer] cannot write " << temp << "\n";
            return 1;
        }
    }
    fs::rename(temp, output, ec);
    if (ec) {
        std::cerr << "[asset-packer] cannot write " << output << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
