#pragma once
// UUID text in the usual written forms: 32 plain hex digits, the hyphenated 8-4-4-4-12 form, that
// form in braces, or behind the "urn:uuid:" prefix (in either case); hex digits of either case.
#include <optional>
#include <string_view>

#include "common/uuid.hpp"

namespace zarvel {

std::optional<Uuid> parse_uuid_any_form(std::string_view text);

}  // namespace zarvel
