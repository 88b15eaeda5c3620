#include "browser/wire/tab_groups.hpp"

#include <set>

namespace tovrin_mcp::browser {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

namespace {

constexpr std::size_t kTabSize = 24;

// Reads `count` tab values at the reader's position into `out`, refusing an
// invalid tab or one already seen anywhere in the reply.
bool read_tabs(tranche::Reader& reader, std::uint64_t count, std::set<domain::TabRef>& seen,
               std::vector<domain::TabRef>& out) {
  const auto bytes = reader.take(count * kTabSize);
  if (!bytes) return false;
  const Fields f(*bytes);
  out.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const domain::TabRef tab = f.tab(i * kTabSize);
    if (!tranche::valid_tab(tab) || !seen.insert(tab).second) return false;
    out.push_back(tab);
  }
  return true;
}

}  // namespace

namespace tab_groups {
namespace {

using Kind = TabGroupRequestKind;

constexpr std::size_t kGroupHead = 28;

enum class Rule : std::uint8_t { Absent, Optional, Required };

struct KindRules {
  Rule title;
  Rule group_id;
  Rule color;
  Rule collapsed;
  bool pages;
};

bool fits(Rule rule, bool present) {
  switch (rule) {
    case Rule::Absent:
      return !present;
    case Rule::Required:
      return present;
    case Rule::Optional:
      return true;
  }
  return false;
}

}  // namespace

bool is_mutation(TabGroupRequestKind kind) {
  return kind != Kind::List;
}

Decoded<tranche::EncodedRequest> encode_request(const TabGroupRequest& r) {
  std::set<domain::TabRef> distinct;
  for (const domain::TabRef& page : r.pages) {
    if (!tranche::valid_tab(page) || !distinct.insert(page).second) return refuse();
  }
  if (r.title && r.title->size() > kMaxTitle) return refuse();
  if (r.group_id && r.group_id->is_zero()) return refuse();
  if (r.color && static_cast<std::uint8_t>(*r.color) > static_cast<std::uint8_t>(TabGroupColor::Orange)) {
    return refuse();
  }

  KindRules rules{};
  switch (r.kind) {
    case Kind::List:
      rules = {Rule::Absent, Rule::Absent, Rule::Absent, Rule::Absent, false};
      break;
    case Kind::Create:
      rules = {Rule::Required, Rule::Optional, Rule::Optional, Rule::Absent, true};
      break;
    case Kind::Update:
      rules = {Rule::Optional, Rule::Required, Rule::Optional, Rule::Optional, false};
      if (!r.title && !r.color && !r.collapsed) return refuse();
      break;
    case Kind::Ungroup:
      rules = {Rule::Absent, Rule::Absent, Rule::Absent, Rule::Absent, true};
      break;
    case Kind::Close:
      rules = {Rule::Absent, Rule::Required, Rule::Absent, Rule::Absent, false};
      break;
    default:
      return refuse();
  }
  if (!fits(rules.title, r.title.has_value()) || !fits(rules.group_id, r.group_id.has_value()) ||
      !fits(rules.color, r.color.has_value()) || !fits(rules.collapsed, r.collapsed.has_value())) {
    return refuse();
  }
  if (rules.pages ? (r.pages.empty() || r.pages.size() > kMaxPages) : !r.pages.empty()) return refuse();

  const std::uint8_t presence = static_cast<std::uint8_t>((r.group_id ? 1 : 0) | (r.title ? 2 : 0) |
                                                          (r.color ? 4 : 0) | (r.collapsed ? 8 : 0));
  const std::size_t title_size = r.title ? r.title->size() : 0;
  tranche::Writer meta(32);
  meta.u8(static_cast<std::uint8_t>(r.kind))
      .u8(presence)
      .u8(r.color ? static_cast<std::uint8_t>(*r.color) : std::uint8_t{0xFF})
      .u8(r.collapsed.value_or(false) ? 1 : 0)
      .u32_le(static_cast<std::uint32_t>(r.pages.size()))
      .u32_le(static_cast<std::uint32_t>(title_size))
      .zeros(4)
      .u64(r.group_id ? r.group_id->high() : 0)
      .u64(r.group_id ? r.group_id->low() : 0);

  tranche::Writer body(title_size + kTabSize * r.pages.size());
  if (r.title) body.text(*r.title);
  for (const domain::TabRef& page : r.pages) body.tab(page);
  return tranche::EncodedRequest{std::move(meta).take(), std::move(body).take()};
}

Decoded<TabGroupsSuccess> decode_success(ByteView metadata, ByteView body, TabGroupRequestKind kind) {
  if (metadata.size() != 12) return refuse();
  const Fields head(metadata);
  const std::uint32_t group_count = head.u32_le(4);
  const std::uint32_t affected_count = head.u32_le(8);
  if (head.u8(0) != static_cast<std::uint8_t>(kind) || !head.zero(1, 3) || group_count > kMaxGroups) {
    return refuse();
  }
  switch (kind) {
    case Kind::List:
      if (affected_count != 0) return refuse();
      break;
    case Kind::Create:
    case Kind::Update:
      if (group_count != 1 || affected_count != 0) return refuse();
      break;
    case Kind::Ungroup:
    case Kind::Close:
      if (group_count != 0 || affected_count < 1 || affected_count > kMaxReplyTabs) return refuse();
      break;
    default:
      return refuse();
  }

  TabGroupsSuccess out;
  out.kind = static_cast<std::uint8_t>(kind);
  out.groups.reserve(group_count);
  std::set<TabGroupId> group_ids;
  std::set<domain::TabRef> seen_tabs;
  std::uint64_t group_tabs = 0;
  tranche::Reader reader(body);
  for (std::uint32_t i = 0; i < group_count; ++i) {
    // A record with an empty title and no tabs is just its head.
    const auto record_head = reader.take(kGroupHead);
    if (!record_head) return refuse();
    const Fields g(*record_head);
    TabGroupRecord group;
    group.id = TabGroupId::from_halves(g.u64(0), g.u64(8));
    const std::uint8_t color = g.u8(16);
    const std::uint8_t collapsed = g.u8(17);
    const std::uint32_t title_length = g.u32_le(20);
    const std::uint32_t tab_count = g.u32_le(24);
    if (group.id.is_zero() || !group_ids.insert(group.id).second) return refuse();
    if (color > static_cast<std::uint8_t>(TabGroupColor::Orange) || collapsed > 1 || !g.zero(18, 2)) {
      return refuse();
    }
    if (title_length > kMaxTitle) return refuse();
    group_tabs += tab_count;
    if (group_tabs > kMaxReplyTabs || group_tabs + affected_count > kMaxReplyTabs) return refuse();
    const auto title = reader.take(title_length);
    if (!title || !tranche::valid_utf8(*title)) return refuse();
    group.title = std::string(tranche::as_text(*title));
    group.color = static_cast<TabGroupColor>(color);
    group.collapsed = collapsed == 1;
    if (!read_tabs(reader, tab_count, seen_tabs, group.tabs)) return refuse();
    out.groups.push_back(std::move(group));
  }
  if (!read_tabs(reader, affected_count, seen_tabs, out.affected_tabs) || !reader.at_end()) return refuse();
  return out;
}

Decoded<PreparedRequest> prepare_request(const TabGroupRequest& request) {
  auto encoded = encode_request(request);
  if (!encoded) return refuse();
  return prepare_request_as(PortOperation::DevelopmentTabGroups,
                            RequestForm{kOperation, 1, kOperationClass, is_mutation(request.kind)},
                            std::move(encoded->metadata), std::move(encoded->body));
}

}  // namespace tab_groups

namespace windows {
namespace {

using Kind = WindowsRequestKind;

constexpr std::size_t kWindowHead = 16;

bool known(Kind kind) {
  return kind == Kind::List || kind == Kind::Create || kind == Kind::Close;
}

}  // namespace

bool is_mutation(WindowsRequestKind kind) {
  return kind != Kind::List;
}

Decoded<Bytes> encode_request(WindowsRequestKind kind, std::int64_t window_id) {
  if (!known(kind)) return refuse();
  if (kind == Kind::Close ? window_id < 1 : window_id != 0) return refuse();
  tranche::Writer w(16);
  w.u8(static_cast<std::uint8_t>(kind)).zeros(7).i64(window_id);
  return std::move(w).take();
}

Decoded<WindowsSuccess> decode_success(ByteView metadata, ByteView body, WindowsRequestKind kind) {
  if (!known(kind) || metadata.size() != 8) return refuse();
  const Fields head(metadata);
  const std::uint32_t count = head.u32(4);
  if (head.u8(0) != static_cast<std::uint8_t>(kind) || !head.zero(1, 3) || count > kMaxWindows)
    return refuse();
  // A created or closed window is reported alone.
  if (kind != Kind::List && count != 1) return refuse();

  WindowsSuccess out;
  out.kind = static_cast<std::uint8_t>(kind);
  out.windows.reserve(count);
  std::set<std::int64_t> window_ids;
  std::set<domain::TabRef> seen_tabs;
  std::uint64_t total_tabs = 0;
  tranche::Reader reader(body);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto record_head = reader.take(kWindowHead);
    if (!record_head) return refuse();
    const Fields w(*record_head);
    WindowRecord window;
    window.window_id = w.i64(0);
    const std::uint8_t state = w.u8(8);
    const std::uint32_t tab_count = w.u32(12);
    if (window.window_id < 1 || !window_ids.insert(window.window_id).second) return refuse();
    // Type 1 is a normal window.
    if (state > 3 || w.u8(9) != 1 || !w.zero(10, 2)) return refuse();
    total_tabs += tab_count;
    if (total_tabs > kMaxReplyTabs) return refuse();
    window.active = (state & 1) != 0;
    window.visible = (state & 2) != 0;
    if (!read_tabs(reader, tab_count, seen_tabs, window.tabs)) return refuse();
    out.windows.push_back(std::move(window));
  }
  if (!reader.at_end()) return refuse();
  return out;
}

Decoded<PreparedRequest> prepare_request(WindowsRequestKind kind, std::int64_t window_id) {
  auto metadata = encode_request(kind, window_id);
  if (!metadata) return refuse();
  return prepare_request_as(PortOperation::DevelopmentWindows,
                            RequestForm{kOperation, 1, kOperationClass, is_mutation(kind)},
                            std::move(*metadata));
}

}  // namespace windows
}  // namespace tovrin_mcp::browser
