#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <quickjs.h>
#include "domain/json.hpp"

#include "script/engine.hpp"

// Values across the engine boundary.
namespace tovrin_mcp::script {

// The deepest nesting parse_json_text accepts; the top value is level 1.
inline constexpr std::size_t kMaxJsonNesting = 128;

// Reads one JSON text. Objects come out with their keys sorted; an integer
// of magnitude above 2^53 - 1 becomes a float, as the engine holds it; an
// escaped unpaired surrogate becomes U+FFFD. Failure: the reader's message
// (also for nesting deeper than kMaxJsonNesting).
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// An engine value as JSON.stringify reads it (toJSON honoured, wrapper
// objects unwrapped, undefined, functions and symbols left out of objects
// and null in arrays, NaN and the infinities null), with undefined, a
// function or a symbol at the top becoming null. Failure (a BigInt, a value
// that contains itself, a throwing getter or toJSON): the error text. A
// JSON text longer than `max_text_bytes` is refused before it is read.
[[nodiscard]] std::expected<nlohmann::json, std::string> to_json(
    JSContext* ctx, JSValueConst value, std::size_t max_text_bytes = std::numeric_limits<std::size_t>::max());

// Where and why an engine value that to_json refused (with `max_text_bytes`)
// does not convert, as a text naming the place by its path from the top
// value (".key", "[\"odd key\"]", "[index]"):
//   "{path} is a BigInt, which JSON cannot hold"
//   "{path} refers to an object that contains it"
//   "the value nests deeper than 128 levels at {path}"
//   "the value passes {max_text_bytes} bytes as JSON at {path} (a string of
//   {n} characters)" (the part in parentheses only for a string).
// Nothing when the walk finds no such place (a getter or toJSON that threw:
// the refusal's own text tells). Getters and toJSON are not called again;
// their values count as small.
[[nodiscard]] std::optional<std::string> locate_unconvertible(JSContext* ctx, JSValueConst value,
                                                              std::size_t max_text_bytes);

// A JSON value as a new engine value: objects are new plain objects whose
// properties are made in key order, arrays new arrays. Failure: the error
// text.
[[nodiscard]] std::expected<Value, std::string> to_js(JSContext* ctx, const nlohmann::json& value);

}  // namespace tovrin_mcp::script
