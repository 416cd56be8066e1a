#pragma once
// Full Unicode lower-casing (the default case mapping, with its special and context rules such as
// a word-final sigma), done once here for every caller that compares text without case.
#include <string>
#include <string_view>

namespace zarvel {

// Lower-cases UTF-8 text with full Unicode case mapping; a character may become several.
// Ill-formed UTF-8 sequences come out as U+FFFD. ASCII-only text takes a fast path.
std::string unicode_lower(std::string_view text);

}  // namespace zarvel
