/*
 * Answers size questions about JSON without producing the text. The fits_json overloads feed the
 * pieces of a compact serialisation into a CappedWriter, which only counts down a byte budget and
 * refuses any piece that would overflow; each check returns false at the first refused write. The
 * depth and node checks walk a json tree with a heap stack of ChildCursor entries, one for each
 * open non-empty container. The top cursor hands out its next child until it runs dry and is
 * popped, so deep input never recurses on the call stack.
 */
#include "boundary/json_budget.hpp"

#include <vector>

namespace tovrin_mcp::boundary {
namespace {

using nlohmann::json;

// An iterator over the children of one container: array elements or object
// member values (keys are not values of the tree).
struct ChildCursor {
  // The depth of the container this cursor walks; the root is 1 and its children are one more.
  std::uint64_t depth = 0;
  bool is_object = false;
  // Only the iterator pair matching is_object is set; the other pair stays default and next never
  // reads it.
  json::array_t::const_iterator array_next{};
  json::array_t::const_iterator array_end{};
  json::object_t::const_iterator object_next{};
  json::object_t::const_iterator object_end{};

  // The container must be an array or an object, and must outlive the cursor unchanged, since the
  // cursor holds iterators into it.
  static ChildCursor over(const json& container, std::uint64_t depth) {
    ChildCursor cursor;
    cursor.depth = depth;
    if (container.is_object()) {
      const auto& members = container.get_ref<const json::object_t&>();
      cursor.is_object = true;
      cursor.object_next = members.begin();
      cursor.object_end = members.end();
    } else {
      const auto& items = container.get_ref<const json::array_t&>();
      cursor.array_next = items.begin();
      cursor.array_end = items.end();
    }
    return cursor;
  }

  // Hands out a pointer to the next child and steps past it; nullptr once the container is
  // exhausted.
  const json* next() {
    if (is_object) return object_next == object_end ? nullptr : &(object_next++)->second;
    return array_next == array_end ? nullptr : &*array_next++;
  }
};

bool is_container(const json& value) {
  return value.is_array() || value.is_object();
}

std::vector<ChildCursor> new_stack() {
  std::vector<ChildCursor> stack;
  // Each walk pushes the root cursor straight away.
  stack.reserve(1);
  return stack;
}

}  // namespace

std::string_view message(CappedWriterError error) {
  switch (error) {
    case CappedWriterError::BudgetExceeded:
      return "JSON budget exceeded";
  }
  return "JSON budget exceeded";
}

// The size is compared before subtracting, so remaining_ never wraps: with 5 bytes left a 6-byte
// write is refused and 5 remain, a 5-byte write leaves 0, and after that only empty writes
// succeed.
std::expected<std::size_t, CappedWriterError> CappedWriter::write_bytes(std::string_view bytes) {
  if (bytes.size() > remaining_) return std::unexpected(CappedWriterError::BudgetExceeded);
  remaining_ -= bytes.size();
  return bytes.size();
}

bool fits_json(std::span<const std::string> texts, std::uint64_t limit) {
  CappedWriter writer(limit);
  if (!writer.write("[")) return false;
  bool first = true;
  for (const auto& text : texts) {
    if (!first && !writer.write(",")) return false;
    first = false;
    if (!domain::write_json_string(text, writer)) return false;
  }
  return writer.write("]");
}

bool fits_json(std::string_view text, std::uint64_t limit) {
  CappedWriter writer(limit);
  return domain::write_json_string(text, writer);
}

bool fits_json_value(const json& value, std::uint64_t limit) {
  CappedWriter writer(limit);
  return domain::write_compact_json(value, writer);
}

bool fits_json(const RunResultView& result, std::uint64_t limit) {
  CappedWriter writer(limit);
  // With ok true and nothing else the text is {"ok":true,"logs":[]}, 21 bytes, so a limit of 20
  // fails at the closing brace.
  if (!writer.write(result.ok ? R"({"ok":true,"logs":[)" : R"({"ok":false,"logs":[)")) return false;
  bool first = true;
  for (const auto& text : result.logs) {
    if (!first && !writer.write(",")) return false;
    first = false;
    if (!domain::write_json_string(text, writer)) return false;
  }
  if (!writer.write("]")) return false;
  if (result.value != nullptr) {
    if (!writer.write(R"(,"value":)") || !domain::write_compact_json(*result.value, writer)) return false;
  }
  if (result.error != nullptr) {
    if (!writer.write(R"(,"error":)") || !domain::write_json_string(*result.error, writer)) return false;
  }
  return writer.write("}");
}

bool value_depth_exceeds(const json& value, std::uint64_t max_depth) {
  if (max_depth == 0) return true;
  if (!is_container(value)) return false;
  auto stack = new_stack();
  stack.push_back(ChildCursor::over(value, 1));
  while (!stack.empty()) {
    const json* child = stack.back().next();
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    // A child is one level deeper than its container, whatever its type.
    const std::uint64_t depth = stack.back().depth + 1;
    // For [[1]] with a maximum of 2 the inner array is depth 2 and its 1 is depth 3, so this
    // returns true.
    if (depth > max_depth) return true;
    if (is_container(*child) && !child->empty()) stack.push_back(ChildCursor::over(*child, depth));
  }
  return false;
}

bool value_nodes_exceeds(const json& value, std::uint64_t max_nodes) {
  if (max_nodes == 0) return true;
  if (!is_container(value)) return false;
  auto stack = new_stack();
  stack.push_back(ChildCursor::over(value, 1));
  std::uint64_t count = 1;
  while (!stack.empty()) {
    const json* child = stack.back().next();
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    // The root counts as 1 before the loop; for {"a":[1,2]} the array makes 2 and the numbers 3
    // and 4, so a maximum of 3 is passed at the second number.
    if (++count > max_nodes) return true;
    // The depth given to the cursor is unused by this walk.
    if (is_container(*child) && !child->empty()) stack.push_back(ChildCursor::over(*child, 1));
  }
  return false;
}

}  // namespace tovrin_mcp::boundary
