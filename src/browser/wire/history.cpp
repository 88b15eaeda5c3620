#include "browser/wire/history.hpp"

#include "domain/encoding.hpp"

#include <ada.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace tovrin_mcp::browser {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

namespace history {
namespace {

struct EntryOrder {
  bool operator()(const HistoryEntry* a, const HistoryEntry* b) const {
    return std::tie(a->url, a->title, a->last_visit_time, a->visit_count, a->typed_count) <
           std::tie(b->url, b->title, b->last_visit_time, b->visit_count, b->typed_count);
  }
};

}  // namespace

Decoded<Bytes> encode_query_request(std::uint16_t max_results) {
  if (max_results < 1 || max_results > kMaxEntries) return refuse();
  tranche::Writer w(4);
  w.u16(max_results).zeros(2);
  return std::move(w).take();
}

Decoded<std::vector<HistoryEntry>> decode_entries(ByteView body, std::uint32_t count) {
  if (count > kMaxEntries || body.size() > kMaxBody) return refuse();
  std::vector<HistoryEntry> entries;
  entries.reserve(count);
  tranche::Reader reader(body);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto head_bytes = reader.take(kEntryHead);
    if (!head_bytes) return refuse();
    const Fields head(*head_bytes);
    HistoryEntry entry;
    const std::uint32_t url_length = head.u32(0);
    const std::uint32_t title_length = head.u32(4);
    entry.last_visit_time = head.i64(8);
    entry.visit_count = head.u32(16);
    entry.typed_count = head.u32(20);
    if (url_length > tranche::kUrlLimit || title_length > tranche::kTitleLimit || entry.visit_count == 0) {
      return refuse();
    }
    const auto url = reader.take(url_length);
    if (!url || !tranche::valid_utf8(*url)) return refuse();
    const auto title = reader.take(title_length);
    if (!title || !tranche::valid_utf8(*title)) return refuse();
    entry.url = std::string(tranche::as_text(*url));
    entry.title = std::string(tranche::as_text(*title));
    entries.push_back(std::move(entry));
  }
  if (!reader.at_end()) return refuse();

  // The browser reports each entry once; a repeat in every field is refused.
  std::set<const HistoryEntry*, EntryOrder> distinct;
  for (const HistoryEntry& entry : entries) {
    if (!distinct.insert(&entry).second) return refuse();
  }
  return entries;
}

Decoded<std::vector<HistoryEntry>> decode_success(ByteView metadata, ByteView body) {
  if (metadata.size() != 4) return refuse();
  return decode_entries(body, Fields(metadata).u32(0));
}

}  // namespace history

namespace history_search {

Decoded<tranche::EncodedRequest> encode_request(const HistorySearchRequest& r) {
  if (r.query.empty() || r.query.size() > kMaxQuery || r.query.find('\0') != std::string::npos)
    return refuse();
  if (r.max_results < 1 || r.max_results > history::kMaxEntries) return refuse();
  if (r.start && r.end && !(*r.start < *r.end)) return refuse();
  tranche::Writer meta(20);
  meta.u16(r.max_results)
      .u8(static_cast<std::uint8_t>((r.start ? 1 : 0) | (r.end ? 2 : 0)))
      .u8(0)
      .i64(r.start.value_or(0))
      .i64(r.end.value_or(0));
  return tranche::EncodedRequest{std::move(meta).take(), Bytes(r.query.begin(), r.query.end())};
}

}  // namespace history_search

namespace history_control {
namespace {

constexpr std::size_t kMetadataSize = 24;

}  // namespace

bool is_canonical_supported_url(std::string_view url) {
  const auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed) return false;
  const std::string_view protocol = parsed->get_protocol();
  if (protocol != "http:" && protocol != "https:") return false;
  return parsed->get_href() == url;
}

Decoded<tranche::EncodedRequest> encode_request(const DeleteByUrl& request) {
  const std::string& url = request.url();
  if (url.empty() || url.size() > kMaxUrl || url.find('\0') != std::string::npos) return refuse();
  if (!is_canonical_supported_url(url)) return refuse();
  tranche::Writer meta(kMetadataSize);
  meta.u8(0).u8(1).u16(static_cast<std::uint16_t>(url.size())).zeros(kMetadataSize - 4);
  return tranche::EncodedRequest{std::move(meta).take(), Bytes(url.begin(), url.end())};
}

Decoded<void> decode_success(ByteView metadata, ByteView body) {
  if (metadata.size() != kMetadataSize || !body.empty()) return refuse();
  const Fields f(metadata);
  if (f.u8(0) != 0 || f.u8(1) != 1 || f.u8(2) != 1 || !f.zero(3, kMetadataSize - 3)) return refuse();
  return {};
}

}  // namespace history_control

namespace history_range {
namespace {

constexpr std::size_t kRequestSize = 24;
constexpr std::size_t kPreviewAnswerSize = 56;

}  // namespace

bool token_is_nonzero(const PreviewToken& token) {
  return !tranche::all_zero(token);
}

std::string format_preview_token(const PreviewToken& token) {
  return domain::to_hex(token);
}

std::optional<PreviewToken> parse_preview_token(std::string_view text) {
  if (!domain::is_lower_hex(text)) return std::nullopt;
  const auto token = domain::from_hex_array<std::tuple_size_v<PreviewToken>>(text);
  if (!token || !token_is_nonzero(*token)) return std::nullopt;
  return *token;
}

Decoded<Bytes> encode_preview_delete_range_request(const HistoryRangePreviewRequest& r) {
  if (r.start_ms > kMaxTimeMs || r.end_ms > kMaxTimeMs || r.start_ms >= r.end_ms) return refuse();
  if (r.max_results < 1 || r.max_results > kMaxPreviewEntries) return refuse();
  tranche::Writer w(kRequestSize);
  w.u8(0).u8(1).u16(r.max_results).u64(r.start_ms).u64(r.end_ms).zeros(4);
  return std::move(w).take();
}

Decoded<HistoryRangePreview> decode_preview_delete_range_success(ByteView metadata, ByteView body,
                                                                 const HistoryRangePreviewRequest& r) {
  if (metadata.size() != kPreviewAnswerSize) return refuse();
  const Fields f(metadata);
  const std::uint8_t truncated = f.u8(2);
  if (f.u8(0) != 0 || f.u8(1) != 1 || truncated > 1 || f.u8(3) != 0 || !f.zero(44, 12)) return refuse();
  if (f.u64(4) != r.start_ms || f.u64(12) != r.end_ms) return refuse();
  HistoryRangePreview out;
  out.token = f.bytes16(20);
  const std::uint32_t lifetime = f.u32(36);
  const std::uint32_t count = f.u32(40);
  if (!token_is_nonzero(out.token) || lifetime != kTokenLifetimeMs) return refuse();
  // A cut preview is exactly as long as the caller allowed.
  if (count > r.max_results || (truncated == 1 && count != r.max_results)) return refuse();
  auto entries = history::decode_entries(body, count);
  if (!entries) return refuse();
  out.entries = std::move(*entries);
  out.start_ms = r.start_ms;
  out.end_ms = r.end_ms;
  out.expires_in_ms = kTokenLifetimeMs;
  out.truncated = truncated == 1;
  return out;
}

Decoded<Bytes> encode_delete_range_request(const PreviewToken& token) {
  if (!token_is_nonzero(token)) return refuse();
  tranche::Writer w(kRequestSize);
  w.u8(0).u8(2).zeros(6).bytes16(token);
  return std::move(w).take();
}

Decoded<void> decode_delete_range_success(ByteView metadata, ByteView body, const PreviewToken& token) {
  auto expected = encode_delete_range_request(token);
  if (!expected || !body.empty()) return refuse();
  (*expected)[2] = 1;
  if (!std::equal(metadata.begin(), metadata.end(), expected->begin(), expected->end())) return refuse();
  return {};
}

}  // namespace history_range
}  // namespace tovrin_mcp::browser
