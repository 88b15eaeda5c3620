#include "tool/tab_pages.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "domain/compact_json.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::tool {

using nlohmann::json;

namespace {

constexpr std::uint8_t kOwnershipUnrestricted = 3;

std::string_view ownership_word(std::uint8_t ownership) {
  switch (ownership) {
    case 1:
      return "mine";
    case 2:
      return "user";
    default:
      // The tab codec refuses anything but 1, 2 and 3.
      return "unrestricted";
  }
}

const json& member_or_null(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

json tab_page_entries(std::vector<browser::TabRecord> records, const boundary::PageRegistry& registry) {
  json pages = json::array();
  pages.get_ref<json::array_t&>().reserve(records.size());
  for (auto& record : records) {
    const auto page = registry.page_for(record.tab);
    if (!page) continue;
    // Members in key order, each placed at the end of the map.
    json entry = json::object();
    auto& members = entry.get_ref<json::object_t&>();
    members.emplace_hint(members.end(), "ownership", ownership_word(record.ownership));
    members.emplace_hint(members.end(), "page", *page);
    if (record.ownership == kOwnershipUnrestricted) {
      members.emplace_hint(members.end(), "tabKey", domain::tab_key(record.tab));
    }
    members.emplace_hint(members.end(), "title", std::move(record.title));
    members.emplace_hint(members.end(), "url", std::move(record.url));
    pages.push_back(std::move(entry));
  }
  return pages;
}

std::string tab_page_lines(const json& pages) {
  std::string text;
  if (!pages.is_array()) return text;
  for (const auto& page : pages) {
    if (!text.empty()) text += '\n';
    text += '[';
    domain::append_compact_json(member_or_null(page, "page"), text);
    text += "] ";
    domain::append_compact_json(member_or_null(page, "url"), text);
  }
  return text;
}

json retain_mine_pages(const json& pages, const visual::VisualState& visual) {
  json kept = json::array();
  if (!pages.is_array()) return kept;
  for (const auto& page : pages) {
    const json& id = member_or_null(page, "page");
    if (!id.is_number_unsigned()) continue;
    const auto value = id.get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) continue;
    if (visual.is_mine(static_cast<std::uint32_t>(value))) kept.push_back(page);
  }
  return kept;
}

}  // namespace tovrin_mcp::tool
