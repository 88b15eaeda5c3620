#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/json.hpp"

// JSON text as it comes from outside, before the reader sees it.
namespace tovrin_mcp::domain {

// `text` with every "\uXXXX" escape of an unpaired UTF-16 surrogate written
// as "\ufffd" (the same length, so offsets into the text stay valid); nothing
// when the text holds none. JavaScript's JSON.stringify writes such escapes
// for a string cut inside a surrogate pair, and the JSON reader refuses them.
// Escapes are found by their backslash alone: in a JSON text every backslash
// outside a string is an error anyway, which the reader still reports.
[[nodiscard]] std::optional<std::string> replace_unpaired_surrogate_escapes(std::string_view text);

// A JSON text a page made (JSON.stringify of page strings) read as the
// browser's own answers are: each escaped unpaired surrogate as U+FFFD.
// Failure: the reader's message.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text);

}  // namespace tovrin_mcp::domain
