#pragma once

// The calls the out-of-memory sweep and fuzz target make: every function the
// engine's global object reaches (constructors, their static and prototype
// members, getters and setters, the hidden iterator and typed-array
// prototypes), each with a receiver of its kind and each of a fixed set of
// argument lists, and language snippets that exercise the parser, the
// compiler and the interpreter.

#include <string_view>
#include <vector>

namespace tovrin_mcp::fuzz {

// Evaluated (unarmed) in a fresh context: defines __case(i), which gives
// [kind, function, receiver, arguments, label] for case i (kind 0 call,
// 1 construct) or undefined past the last case.
extern const std::string_view kCatalog;

// Scripts run whole, armed, from their parsing on.
[[nodiscard]] const std::vector<std::string_view>& snippets();

}  // namespace tovrin_mcp::fuzz
