#pragma once

#include <span>
#include <string>
#include <vector>

#include "boundary/page_registry.hpp"
#include "browser/records/tabs.hpp"
#include "mcp/tool_result.hpp"
#include "visual/visual_state.hpp"

// The pages the tabs tool reports, one per listed tab that has a page id,
// written straight from the tab records: the lines of its text and its
// structured content.
namespace tovrin_mcp::tool {

// A listed tab and its page id. The record stays where the browser's answer
// put it, which must outlive the listed page.
struct ListedPage {
  boundary::PageId page = 0;
  const browser::TabRecord* record = nullptr;
};

// The records whose tab has a page id, in record order. Each such page's
// generation is stored in the registry on the way.
[[nodiscard]] std::vector<ListedPage> listed_pages(std::span<const browser::TabRecord> records,
                                                   boundary::PageRegistry& registry);

// Keeps the pages the connection opened itself, in order.
void retain_mine_pages(std::vector<ListedPage>& pages, const visual::VisualState& visual);

// One line per page, lines joined by "\n" with none after the last:
// "[<page>] <url as a JSON string>", so the URL is quoted and escaped. Empty
// when there are no pages.
[[nodiscard]] std::string tab_page_lines(std::span<const ListedPage> pages);

// The page object as compact JSON, added to the end of `text`:
// {"ownership","page","tabKey" (only for unrestricted tabs),"title","url"}.
// Ownership 1 is "mine", 2 "user", 3 "unrestricted".
void append_page_object(const ListedPage& page, std::string& text);

// {"pages":[<page objects>]} as compact JSON.
[[nodiscard]] mcp::JsonText pages_object(std::span<const ListedPage> pages);

}  // namespace tovrin_mcp::tool
