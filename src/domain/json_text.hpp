#pragma once

#include <optional>
#include <string>
#include <string_view>

// JSON text as it comes from outside, before the reader sees it.
namespace tovrin_mcp::domain {

// `text` with every "\uXXXX" escape of an unpaired UTF-16 surrogate written
// as "\ufffd" (the same length, so offsets into the text stay valid); nothing
// when the text holds none. JavaScript's JSON.stringify writes such escapes
// for a string cut inside a surrogate pair, and the JSON reader refuses them.
// Escapes are found by their backslash alone: in a JSON text every backslash
// outside a string is an error anyway, which the reader still reports.
[[nodiscard]] std::optional<std::string> replace_unpaired_surrogate_escapes(std::string_view text);

}  // namespace tovrin_mcp::domain
