#pragma once

#include <string>
#include <string_view>

#include "domain/json.hpp"

namespace tovrin_mcp::domain {

// Receives compact JSON text in pieces. Returning false refuses the piece and
// stops the writer at once; nothing further is offered.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  [[nodiscard]] virtual bool write(std::string_view piece) = 0;
};

// Writes the compact JSON text of a value: no whitespace, object members in
// the value's own order (sorted for the default json type), strings with only
// the quote, the backslash and U+0000..U+001F escaped, floats in the shortest
// round-trip form with ".0" on integral ones, and non-finite floats as null.
//
// For values whose strings are valid UTF-8 the bytes are exactly those of
// `json::dump()`. Bytes that are not valid UTF-8 are replaced by U+FFFD per
// maximal invalid subsequence, which is what
// `dump(-1, ' ', false, json::error_handler_t::replace)` writes; plain dump()
// would throw instead. Emit with compact_json() (or that dump call) so that
// what is measured is what is sent.
//
// The walk keeps its own stack on the heap, so nesting depth cannot exhaust
// the call stack. Returns false as soon as the sink refuses a piece.
[[nodiscard]] bool write_compact_json(const nlohmann::json& value, JsonSink& sink);

// One string as a JSON string literal, quotes included.
[[nodiscard]] bool write_json_string(std::string_view text, JsonSink& sink);

// The whole compact text in memory.
[[nodiscard]] std::string compact_json(const nlohmann::json& value);

// The same text added to the end of `text`.
void append_compact_json(const nlohmann::json& value, std::string& text);

// One string as a JSON string literal, quotes included, added to the end of
// `text`: the bytes append_compact_json writes for a json string.
void append_json_string(std::string_view value, std::string& text);

}  // namespace tovrin_mcp::domain
