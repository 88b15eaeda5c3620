#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "domain/json.hpp"

#include "domain/compact_json.hpp"

namespace tovrin_mcp::boundary {

enum class CappedWriterError : std::uint8_t { BudgetExceeded };

// "JSON budget exceeded"
[[nodiscard]] std::string_view message(CappedWriterError error);

// A byte sink that keeps only the budget still open and stores nothing.
// A write either fits whole, lowering the budget by its length, or is
// refused whole, leaving the budget as it was.
class CappedWriter final : public domain::JsonSink {
 public:
  explicit CappedWriter(std::uint64_t budget) : remaining_(budget) {}

  [[nodiscard]] std::expected<std::size_t, CappedWriterError> write_bytes(std::string_view bytes);
  [[nodiscard]] bool write(std::string_view piece) override { return write_bytes(piece).has_value(); }

  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

 private:
  std::uint64_t remaining_;
};

// Whether the compact JSON text of the thing is at most `limit` bytes. The
// text is never built: serialisation stops at the first piece that does not
// fit, so the cost is bounded by `limit`, not by the size of the thing.
//
// A list of texts, measured as a JSON array of strings.
[[nodiscard]] bool fits_json(std::span<const std::string> texts, std::uint64_t limit);
// One text, measured as a JSON string literal with its quotes and escapes.
[[nodiscard]] bool fits_json(std::string_view text, std::uint64_t limit);
// A JSON value. (A template so that strings and lists pick the forms above
// instead of converting to a json value.)
[[nodiscard]] bool fits_json_value(const nlohmann::json& value, std::uint64_t limit);
template <std::same_as<nlohmann::json> Json>
[[nodiscard]] bool fits_json(const Json& value, std::uint64_t limit) {
  return fits_json_value(value, limit);
}

// The run-result view: {"ok":..,"logs":[..]} followed by "value" when one is
// given and "error" when one is given, in that order.
struct RunResultView {
  bool ok = false;
  std::span<const std::string> logs;
  const nlohmann::json* value = nullptr;
  const std::string* error = nullptr;
};
[[nodiscard]] bool fits_json(const RunResultView& result, std::uint64_t limit);

// Depth: a scalar or an empty container is 1; a non-empty container is 1 plus
// the deepest of its elements or member values. A maximum of 0 refuses every
// value. Walks an explicit heap stack and stops at the first level past the
// maximum.
[[nodiscard]] bool value_depth_exceeds(const nlohmann::json& value, std::uint64_t max_depth);

// Nodes: every value in the tree counts once, containers and the root
// included, object keys not. A maximum of 0 refuses every value. Stops as
// soon as the count passes the maximum.
[[nodiscard]] bool value_nodes_exceeds(const nlohmann::json& value, std::uint64_t max_nodes);

}  // namespace tovrin_mcp::boundary
