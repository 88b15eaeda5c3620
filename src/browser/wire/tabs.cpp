#include "browser/wire/tabs.hpp"

namespace tovrin_mcp::browser {
namespace tranche {
namespace {

constexpr std::size_t kTabRecordHead = 44;
constexpr std::size_t kCreateAnswerHead = 40;

}  // namespace

Bytes encode_tabs_query(std::uint8_t scope) {
  Writer w(4);
  w.u8(scope).zeros(3);
  return std::move(w).take();
}

Decoded<std::vector<TabRecord>> decode_tabs_query(ByteView metadata, ByteView body, std::uint8_t scope) {
  if (metadata.size() != 8) return refuse();
  const Fields head(metadata);
  const std::uint16_t count = head.u16(0);
  if (count > kMaxTabRecords || (scope == kTabScopeActive && count > 1)) return refuse();
  if (head.u16(2) != 1) return refuse();
  const std::uint8_t answered_scope = head.u8(4);
  if (answered_scope != scope || (answered_scope != kTabScopeAll && answered_scope != kTabScopeActive)) {
    return refuse();
  }
  if (!head.zero(5, 3)) return refuse();
  if (body.size() > kTabsQueryBodyLimit) return refuse();

  std::vector<TabRecord> records;
  records.reserve(count);
  Reader reader(body);
  for (std::size_t i = 0; i < count; ++i) {
    if (reader.remaining() < kTabRecordHead) return refuse();
    const std::uint32_t length = Fields(reader.rest()).u32(0);
    if (length < kTabRecordHead) return refuse();
    const auto record_bytes = reader.take(length);
    if (!record_bytes) return refuse();
    const Fields r(*record_bytes);

    // Built in place; a refused answer drops the whole list anyway.
    TabRecord& record = records.emplace_back();
    record.tab = r.tab(4);
    record.generation = r.u32(28);
    record.ownership = r.u8(32);
    const std::uint8_t state = r.u8(33);
    if (!tranche::valid_tab(record.tab) || record.generation == 0) return refuse();
    if (record.ownership < kTabOwnershipMine || record.ownership > kTabOwnershipUnrestricted) return refuse();
    if (state > 7 || !r.zero(34, 2)) return refuse();
    record.state_bit0 = (state & 1) != 0;
    record.state_bit1 = (state & 2) != 0;
    record.state_bit2 = (state & 4) != 0;
    // Strictly increasing, so no tab occurs twice.
    if (records.size() > 1 && !(records[records.size() - 2].tab < record.tab)) return refuse();
    // split_strings checks that the record ends exactly after the title.
    auto texts = split_strings(*record_bytes, kTabRecordHead, r.u32(36), r.u32(40));
    if (!texts) return refuse();
    record.url = std::move(texts->first);
    record.title = std::move(texts->second);
  }
  if (!reader.at_end()) return refuse();
  return records;
}

Decoded<Bytes> encode_tabs_create(std::string_view url, std::uint8_t background) {
  if (url.size() > kUrlLimit || !valid_utf8(url)) return refuse();
  Writer w(8 + url.size());
  w.u8(background).zeros(3).u32(static_cast<std::uint32_t>(url.size())).text(url);
  return std::move(w).take();
}

Decoded<TabCreateSuccess> decode_tabs_create(ByteView metadata, ByteView body) {
  if (!body.empty() || metadata.size() < kCreateAnswerHead) return refuse();
  const Fields f(metadata);
  TabCreateSuccess out;
  out.tab = f.tab(0);
  out.generation = f.u32(24);
  const std::uint8_t state = f.u8(28);
  if (!tranche::valid_tab(out.tab)) return refuse();
  // A new tab's first page is generation 1.
  if (out.generation != 1 || state > 1 || !f.zero(29, 3)) return refuse();
  out.state_bit0 = state == 1;
  auto texts = split_strings(metadata, kCreateAnswerHead, f.u32(32), f.u32(36));
  if (!texts) return refuse();
  out.url = std::move(texts->first);
  out.title = std::move(texts->second);
  return out;
}

Bytes encode_tabs_close(const domain::TabRef& tab) {
  Writer w(24);
  w.tab(tab);
  return std::move(w).take();
}

Decoded<void> decode_tabs_close(ByteView metadata, ByteView body) {
  if (!metadata.empty() || !body.empty()) return refuse();
  return {};
}

}  // namespace tranche

namespace codec {

using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

Decoded<domain::TabRef> decode_create_tab_success(ByteView metadata, ByteView body) {
  if (!body.empty() || metadata.size() != 24) return refuse();
  return Fields(metadata).tab(0);
}

Decoded<std::vector<domain::TabRef>> decode_tabs_list_success(ByteView metadata, ByteView body) {
  if (metadata.size() != 8) return refuse();
  const Fields head(metadata);
  const std::uint16_t count = head.u16(0);
  if (count > tranche::kMaxTabRecords || head.u16(2) != 24 || !head.zero(4, 4)) return refuse();
  if (body.size() != std::size_t{24} * count) return refuse();
  std::vector<domain::TabRef> tabs;
  tabs.reserve(count);
  const Fields records(body);
  for (std::size_t i = 0; i < count; ++i) {
    const domain::TabRef tab = records.tab(24 * i);
    if (!tranche::valid_tab(tab)) return refuse();
    if (!tabs.empty() && !(tabs.back() < tab)) return refuse();
    tabs.push_back(tab);
  }
  return tabs;
}

}  // namespace codec
}  // namespace tovrin_mcp::browser
