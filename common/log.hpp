#pragma once
// Diagnostics that no user sees: one line on stderr, "[component] message".
#include <string_view>

namespace zarvel {

void diag(std::string_view component, std::string_view message);

}  // namespace zarvel
