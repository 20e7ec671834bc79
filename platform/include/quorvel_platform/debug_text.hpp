#pragma once
// Texts inside the diagnostic forms of errors: one quoting rule for every module.
#include <string>
#include <string_view>

namespace quorvel_platform {

// In double quotes, with \", \\, \n, \r, \t, \0 and other control characters as \u{..}.
std::string debug_quoted(std::string_view text);

}  // namespace quorvel_platform
