/*
 * Writes one diagnostic line to stderr as "[component] message"; CR and LF in the message become
 * spaces, so each call stays on one line.
 */
#include "common/log.hpp"

#include <cstdio>
#include <string>

namespace zarvel {

void diag(std::string_view component, std::string_view message) {
    std::string line;
    line.reserve(component.size() + message.size() + 4);
    line += '[';
    line += component;
    line += "] ";
    for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zarvel
