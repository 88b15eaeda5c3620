/*
 * Parses the "eN" element reference of the file tools and checks it against the registry's latest
 * snapshot, yielding the tab, generation and snapshot id the browser needs to find the element
 * again.
 */
#include "tool/file_reference.hpp"

namespace tovrin_mcp::tool {

std::optional<std::uint32_t> parse_download_reference(std::string_view text) {
  // Five characters at most keep the number below 10000, so it cannot overflow; a '0' right after
  // "e" rejects both "e0" and leading zeros. "e4097" passes this and the loop but fails the bound
  // below.
  if (text.size() < 2 || text.size() > 5 || text[0] != 'e' || text[1] == '0') return std::nullopt;
  std::uint32_t number = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > kMaxFileReference) return std::nullopt;
  return number;
}

std::optional<ReferenceTarget> snapshot_reference(const boundary::PageRegistry& registry,
                                                  boundary::PageId page, std::uint32_t reference) {
  const auto& latest = registry.latest_snapshot();
  if (!latest || latest->page != page || reference == 0 || reference > latest->reference_count) {
    return std::nullopt;
  }
  const auto tab = registry.resolve(page);
  if (!tab || *tab != latest->tab) return std::nullopt;
  const auto generation = registry.generation(page);
  if (!generation || *generation != latest->generation) return std::nullopt;
  return ReferenceTarget{latest->tab, latest->generation, latest->snapshot_id};
}

}  // namespace tovrin_mcp::tool
