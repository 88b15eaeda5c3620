/*
 * Turns tab records into the page listings shown to the agent. listed_pages keeps the records that
 * have a page id and refreshes their generations, and retain_mine_pages can narrow the list
 * further. tab_page_lines renders the list as plain lines, and pages_object renders it as compact
 * JSON, both by appending directly after reserving an estimated size. Each ListedPage points into
 * the records span, so the records must outlive the list built from them.
 */
#include "tool/tab_pages.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "domain/compact_json.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::tool {

namespace {

// The fixed part of a page object and of a line: keys, quotes, separators,
// the page number and a tab key.
constexpr std::size_t kObjectOverhead = 128;
// Per line: the brackets, the page digits, the space, the URL's quotes and the newline.
constexpr std::size_t kLineOverhead = 16;

// Returns the object's opening up to and including the page key, so that the page number can be
// appended directly after it.
std::string_view ownership_member(std::uint8_t ownership) {
  switch (ownership) {
    case browser::kTabOwnershipMine:
      return R"({"ownership":"mine","page":)";
    case browser::kTabOwnershipUser:
      return R"({"ownership":"user","page":)";
    default:
      // The tab codec refuses anything but 1, 2 and 3.
      return R"({"ownership":"unrestricted","page":)";
  }
}

void append_page_number(boundary::PageId page, std::string& text) {
  // 16 bytes leave room for every decimal digit of the page id.
  std::array<char, 16> digits{};
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), page).ptr;
  text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

}  // namespace

std::vector<ListedPage> listed_pages(std::span<const browser::TabRecord> records,
                                     boundary::PageRegistry& registry) {
  std::vector<ListedPage> pages;
  pages.reserve(records.size());
  for (const auto& record : records) {
    // A record whose tab has no page id is skipped, not bound. Each kept page gets its stored
    // generation updated from the record.
    const auto page = registry.page_for(record.tab);
    if (!page) continue;
    registry.update_generation(*page, record.generation);
    pages.push_back(ListedPage{*page, &record});
  }
  return pages;
}

void retain_mine_pages(std::vector<ListedPage>& pages, const visual::VisualState& visual) {
  std::erase_if(pages, [&visual](const ListedPage& page) { return !visual.is_mine(page.page); });
}

// Example: page 3 with URL x and page 5 with URL y give the text [3] "x", a newline, then [5] "y".
// There is no trailing newline, and an empty list gives an empty string.
std::string tab_page_lines(std::span<const ListedPage> pages) {
  std::size_t expected = 0;
  for (const auto& page : pages) expected += page.record->url.size() + kLineOverhead;
  std::string text;
  text.reserve(expected);
  for (const auto& page : pages) {
    if (!text.empty()) text += '\n';
    text += '[';
    append_page_number(page.page, text);
    text += "] ";
    domain::append_json_string(page.record->url, text);
  }
  return text;
}

void append_page_object(const ListedPage& page, std::string& text) {
  const auto& record = *page.record;
  text += ownership_member(record.ownership);
  append_page_number(page.page, text);
  // Only unrestricted tabs expose a tabKey; the other ownerships never include the key.
  if (record.ownership == browser::kTabOwnershipUnrestricted) {
    // Hex digits, a dot and decimal digits: nothing to escape.
    text += R"(,"tabKey":")";
    domain::append_tab_key(record.tab, text);
    text += '"';
  }
  text += R"(,"title":)";
  domain::append_json_string(record.title, text);
  text += R"(,"url":)";
  domain::append_json_string(record.url, text);
  text += '}';
}

mcp::JsonText pages_object(std::span<const ListedPage> pages) {
  // The starting 16 covers the opening {"pages":[ and the closing ]}.
  std::size_t expected = 16;
  for (const auto& page : pages) {
    expected += page.record->url.size() + page.record->title.size() + kObjectOverhead;
  }
  mcp::JsonText out;
  out.text.reserve(expected);
  out.text += R"({"pages":[)";
  bool first = true;
  for (const auto& page : pages) {
    if (!first) out.text += ',';
    first = false;
    append_page_object(page, out.text);
  }
  out.text += "]}";
  return out;
}

}  // namespace tovrin_mcp::tool
