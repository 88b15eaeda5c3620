/*
 * Builds the JSON objects the window and tab-group tools report, turning each browser tab into a
 * page id through the PageRegistry. window_output only looks ids up and leaves out tabs that have
 * none. tab_group_output upserts instead, so it can bind new ids, and it fails as a whole when one
 * cannot be made.
 */
#include "boundary/tab_outputs.hpp"

#include <cctype>
#include <string>

namespace tovrin_mcp::boundary {

nlohmann::json window_output(const browser::WindowRecord& window, const PageRegistry& registry) {
  auto pages = nlohmann::json::array();
  for (const auto& tab : window.tabs) {
    if (const auto page = registry.page_for(tab)) pages.push_back(*page);
  }
  return nlohmann::json{
      {"active", window.active}, {"pages", std::move(pages)}, {"tabCount", window.tabs.size()},
      {"type", "normal"},        {"visible", window.visible}, {"windowId", window.window_id},
  };
}

std::expected<nlohmann::json, broker::BrokerError> tab_group_output(const browser::TabGroupRecord& group,
                                                                    PageRegistry& registry) {
  auto pages = nlohmann::json::array();
  for (const auto& tab : group.tabs) {
    const auto page = registry.upsert(tab);
    if (!page) return std::unexpected(broker::BrokerError::Operation);
    pages.push_back(*page);
  }
  std::string color(browser::debug_name(group.color));
  // The color is the enumerator's debug name lowercased byte by byte; casting to unsigned char
  // keeps std::tolower defined for bytes above 127.
  for (char& c : color) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return nlohmann::json{
      {"collapsed", group.collapsed}, {"color", std::move(color)}, {"groupId", group.id.to_string()},
      {"pages", std::move(pages)},    {"title", group.title},
  };
}

}  // namespace tovrin_mcp::boundary
