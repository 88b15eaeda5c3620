#pragma once

// Character classes of the families' text rules. They walk the UTF-8 code
// points of a text; lengths elsewhere are counted in bytes. A text that is not
// well-formed UTF-8 fails every rule here.

#include <cstddef>
#include <string_view>

namespace tovrin_mcp::families::characters {

// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000: the Unicode White_Space property.
[[nodiscard]] bool white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
[[nodiscard]] bool control(char32_t c);

// No code point is white space or a control character.
[[nodiscard]] bool no_space_or_control(std::string_view text);
// No code point is a control character.
[[nodiscard]] bool no_control(std::string_view text);
// At least one code point is not white space (the text is not blank).
[[nodiscard]] bool has_non_space(std::string_view text);

// The length of a leading "http://" or "https://" (exact lower case), or 0.
[[nodiscard]] std::size_t http_prefix(std::string_view text);

}  // namespace tovrin_mcp::families::characters
