#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "boundary/page_registry.hpp"
#include "browser/records/common.hpp"
#include "domain/ids.hpp"

// The element reference of the download and upload tools, and its check
// against the page's latest snapshot.
namespace tovrin_mcp::tool {

inline constexpr std::uint32_t kMaxFileReference = 4096;

// "e" and a decimal number without leading zero from 1 to 4096.
[[nodiscard]] std::optional<std::uint32_t> parse_download_reference(std::string_view text);

// What the browser needs to find the element again.
struct ReferenceTarget {
  domain::TabRef tab;
  std::uint32_t generation = 0;
  browser::SnapshotId snapshot_id{};
};

// The latest snapshot must be of `page`, reach `reference`, and the page must
// still name the snapshot's tab with the snapshot's generation; nothing
// otherwise (a stale reference).
[[nodiscard]] std::optional<ReferenceTarget> snapshot_reference(const boundary::PageRegistry& registry,
                                                                boundary::PageId page,
                                                                std::uint32_t reference);

}  // namespace tovrin_mcp::tool
