#pragma once
// One normal form for every comparison of image paths, install folders and the Windows folder:
// lower-case, backslashes, no repeated separators, no "\\?\" prefix.
#include <string>
#include <string_view>

namespace zarvel::game_detection {

// Bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space, drops a leading "\\?\" (or "//?/"), turns '/' into '\', collapses
// repeated separators (the two leading ones of a network path are kept) and lower-cases in full.
std::string normalize_path(std::string_view path);

// The lower-case Windows folder with a trailing backslash, from "SystemRoot" when that is a drive
// path, else "c:\windows\". Computed once for the life of the process.
const std::string& windows_folder();
// The rule behind windows_folder, for a given value of the variable (none when unset).
std::string windows_folder_from(const char* system_root);

}  // namespace zarvel::game_detection
