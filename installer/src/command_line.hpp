#pragma once
// Command lines in the conventions the installer's records use: one text, arguments separated by
// white space, double quotes grouping, backslashes escaping a quote only when they stand before one.
// Uninstall records keep their command in this form, so splitting and quoting must round-trip.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::installer {

// Splits a command line: the first item is the program path (quotes group, no escapes inside it);
// the rest follow the argument rules (2n backslashes + quote: n backslashes and a quote toggle;
// 2n+1 backslashes + quote: n backslashes and a literal quote; "" inside quotes: a literal quote).
std::vector<std::string> split_command_line(std::string_view text);

// Quotes one argument so that split_command_line gives it back unchanged.
std::string quote_argument(std::string_view arg);

// Program path and arguments as one command line (the program quoted as a path).
std::string join_command_line(std::string_view program, const std::vector<std::string>& args);

// The registered uninstall command split into its items: "No valid uninstaller is registered." for an
// empty, blank or NUL-bearing text.
Result<std::vector<std::string>> parse_uninstall_command(std::string_view text);

}  // namespace zarvel::installer
