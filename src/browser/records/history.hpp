#pragma once

// The records of history: entries, search, deletion by URL and by time range.

#include "domain/ids.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::browser {

struct HistoryEntry {
  std::string url;
  std::string title;
  std::int64_t last_visit_time = 0;
  std::uint32_t visit_count = 0;
  std::uint32_t typed_count = 0;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct HistorySearchRequest {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::string query;
  std::uint16_t max_results = 0;
};

// A delete-by-URL request holding its own copy of the URL; the encoder checks it.
class DeleteByUrl {
 public:
  explicit DeleteByUrl(std::string_view url) : url_(url) {}
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  std::string url_;
};

struct HistoryRangePreviewRequest {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint16_t max_results = 0;
};

// 16 bytes, never all zero.
using PreviewToken = domain::Bytes16;

struct HistoryRangePreview {
  std::vector<HistoryEntry> entries;
  PreviewToken token{};
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t expires_in_ms = 0;
  bool truncated = false;
  friend bool operator==(const HistoryRangePreview&, const HistoryRangePreview&) = default;
};

}  // namespace tovrin_mcp::browser
