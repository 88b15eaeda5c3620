#pragma once

#include <string>
#include <string_view>

namespace tovrin_mcp::domain {

// The text in double quotes as a debug listing shows a string: \" \\ \t \n
// \r \0 escapes, \u{hex} for other control and non-printable characters,
// and invalid UTF-8 read as U+FFFD.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace tovrin_mcp::domain
