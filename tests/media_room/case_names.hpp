#pragma once
// Names for the cases of a table test, made from the case's message text and its place in the table,
// so that a case keeps its name from one build to the next and says what it sends.
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace zarvel::test {

// "07_kind_verify_fingerprint_ab": the index, then the letters and digits of the message, runs of
// anything else made one '_', cut at 48 characters.
inline std::string case_name(std::size_t index, std::string_view message) {
    char number[16];
    std::snprintf(number, sizeof number, "%02zu", index);
    std::string out = number;
    bool gap = true;
    std::string words;
    for (char c : message) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !words.empty()) words += '_';
            words += c;
            gap = false;
        } else {
            gap = true;
        }
        if (words.size() >= 48) break;
    }
    if (!words.empty()) out += "_" + words;
    return out;
}

}  // namespace zarvel::test
