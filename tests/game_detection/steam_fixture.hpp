/*
 * Header-only helpers that write Steam-style text files into a temporary tree for the listing
 * tests. app_manifest formats one app's state block, and add_app writes it as appmanifest_<id>.acf
 * under the library's steamapps folder. library_folders_vdf produces the list of library roots.
 */
#pragma once
// Writers for generated Steam trees: a root with its library list and app manifests.
#include <string>
#include <vector>

#include "tests/game_detection/temp_tree.hpp"

namespace zarvel::game_detection::testing {

// Values are inserted verbatim. The default StateFlags of "4" is what the listing tests treat as
// installed, and 1026 leaves a game out.
inline std::string app_manifest(const std::string& appid, const std::string& installdir,
                                const std::string& name, const std::string& flags = "4") {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"" +
           name + "\"\n\t\"StateFlags\"\t\t\"" + flags + "\"\n\t\"installdir\"\t\t\"" + installdir +
           "\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n";
}

inline void write_manifest(const fs::path& library, const std::string& file, const std::string& text) {
    TempTree::write(library / "steamapps" / file, text);
}

inline void add_app(const fs::path& library, std::uint32_t app_id, const std::string& installdir,
                    const std::string& name, const std::string& flags = "4", bool make_folder = true) {
    write_manifest(library, "appmanifest_" + std::to_string(app_id) + ".acf",
                   app_manifest(std::to_string(app_id), installdir, name, flags));
    // Passing false leaves a manifest with no install folder behind it.
    if (make_folder) fs::create_directories(library / "steamapps" / "common" / installdir);
}

// The file the client writes: one "path" line per library, backslashes doubled as the format does.
inline std::string library_folders_vdf(const std::vector<std::string>& paths) {
    std::string text = "\"libraryfolders\"\n{\n";
    int n = 0;
    // Libraries are keyed "0", "1", … in the order given. Each gets an empty label and an empty
    // apps block.
    for (const auto& p : paths) {
        std::string escaped;
        for (char c : p) {
            escaped += c;
            // Every backslash is doubled, so "C:\G" is written as "C:\\G".
            if (c == '\\') escaped += '\\';
        }
        text += "\t\"" + std::to_string(n++) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped +
                "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t}\n\t}\n";
    }
    return text + "}\n";
}

}  // namespace zarvel::game_detection::testing
