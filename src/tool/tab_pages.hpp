#pragma once

#include <string>
#include <vector>

#include "domain/json.hpp"

#include "boundary/page_registry.hpp"
#include "browser/records/tabs.hpp"
#include "visual/visual_state.hpp"

// The page objects the tabs tool reports, one per listed tab that has a page
// id, and the lines of its text.
namespace tovrin_mcp::tool {

// One object per record whose tab has a page id, in record order:
// {"ownership", "page", "tabKey" (only for unrestricted tabs), "title", "url"}.
// Ownership 1 is "mine", 2 "user", 3 "unrestricted".
// The records' URLs and titles move into the objects.
[[nodiscard]] nlohmann::json tab_page_entries(std::vector<browser::TabRecord> records,
                                              const boundary::PageRegistry& registry);

// One line per page object, lines joined by "\n" with none after the last:
// "[<page as JSON>] <url as JSON>", so the URL is quoted and escaped; a
// missing value prints as null. Empty when there are no page objects.
[[nodiscard]] std::string tab_page_lines(const nlohmann::json& pages);

// The page objects whose "page" is an unsigned integer the connection opened
// itself, in order.
[[nodiscard]] nlohmann::json retain_mine_pages(const nlohmann::json& pages,
                                               const visual::VisualState& visual);

}  // namespace tovrin_mcp::tool
