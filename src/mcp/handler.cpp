/*
 * Default Handler behaviour: each call gets a fresh plain cancellation, and a tool is found by
 * scanning a fresh list_tools() result.
 */
#include "mcp/handler.hpp"

namespace tovrin_mcp::mcp {

std::shared_ptr<CallCancellation> Handler::new_cancellation() const {
  return CallCancellation::create();
}

std::optional<nlohmann::json> Handler::find_tool(std::string_view name) const {
  auto tools = list_tools();
  if (!tools.is_array()) return std::nullopt;
  // The first record whose "name" is exactly this string wins; records without a string name are
  // skipped, and a non-array list finds nothing.
  for (auto& tool : tools) {
    const auto it = tool.find("name");
    if (it != tool.end() && it->is_string() && it->get_ref<const std::string&>() == name)
      return std::move(tool);
  }
  return std::nullopt;
}

}  // namespace tovrin_mcp::mcp
