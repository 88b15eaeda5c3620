#include "browser/wire/grants.hpp"

#include <algorithm>

namespace tovrin_mcp::browser {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

std::optional<CapabilitySet> CapabilitySet::decode_slots(const std::array<std::uint32_t, 8>& slots,
                                                         std::uint8_t count) {
  if (count < 1 || count > slots.size()) return std::nullopt;
  CapabilitySet out;
  out.codes.reserve(count);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::uint32_t slot = slots[i];
    if (i >= count) {
      if (slot != 0) return std::nullopt;
      continue;
    }
    if (!grant::is_capability_code(slot)) return std::nullopt;
    if (!out.codes.empty() && slot <= out.codes.back()) return std::nullopt;
    out.codes.push_back(static_cast<std::uint16_t>(slot));
  }
  return out;
}

namespace grant {
namespace {

namespace op = domain::op;

constexpr std::uint32_t kRequestClass = op::class_of(kRequestGrant);
constexpr std::uint32_t kStatusClass = op::class_of(kGrantStatus);
constexpr std::uint32_t kListClass = op::class_of(kListActiveGrants);
constexpr std::uint32_t kReleaseClass = op::class_of(kReleaseGrant);

// The newest code schema 1 knows.
constexpr std::uint16_t kLastSchema1Code = op::ListTabs;

// Resource kind 1: tabs in general; kind 2: one page; kind 3: the tab list.
constexpr std::array<std::uint16_t, 10> kTabCapabilities{
    op::CreateTab, op::NavigateTab,      op::ReadPage,         op::QueryTabs,  op::CreateTabWithOptions,
    op::CloseTab,  op::CommitNavigation, op::WaitForCondition, op::SnapshotAx, op::ReadContent};
constexpr std::array<std::uint16_t, 6> kPageCapabilities{op::NavigateTab,      op::ReadPage,
                                                         op::CommitNavigation, op::WaitForCondition,
                                                         op::SnapshotAx,       op::ReadContent};

template <std::size_t N>
bool all_in(const CapabilitySet& set, const std::array<std::uint16_t, N>& allowed) {
  return std::all_of(set.codes.begin(), set.codes.end(), [&](std::uint16_t code) {
    return std::find(allowed.begin(), allowed.end(), code) != allowed.end();
  });
}

bool single(const CapabilitySet& set, std::uint16_t code) {
  return set.codes.size() == 1 && set.codes.front() == code;
}

// The capability slots of an answer, when they hold a set that schema
// `version` knows and that suits a grant of `resource_kind`.
std::optional<CapabilitySet> read_capabilities(const Fields& f, std::size_t at, std::uint8_t count,
                                               std::uint16_t version, std::uint8_t resource_kind) {
  std::array<std::uint32_t, 8> slots{};
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = f.u32(at + 4 * i);
  auto capabilities = CapabilitySet::decode_slots(slots, count);
  if (!capabilities || !capabilities_fit_version(*capabilities, version) ||
      !capabilities_valid_for_resource(resource_kind, *capabilities)) {
    return std::nullopt;
  }
  return capabilities;
}

// With the flag the tab is a real one; without it the field is all zero.
std::optional<std::optional<domain::TabRef>> read_flagged_tab(const Fields& f, std::size_t at, bool flagged) {
  if (!flagged) {
    if (!f.zero(at, 24)) return std::nullopt;
    return std::optional<domain::TabRef>{};
  }
  const domain::TabRef tab = f.tab(at);
  if (!tranche::valid_tab(tab)) return std::nullopt;
  return std::optional<domain::TabRef>{tab};
}

std::expected<PreparedRequest, BrowserError> prepared(PortOperation op, std::uint16_t code,
                                                      std::uint16_t version, std::uint32_t operation_class,
                                                      const CatalogCheck& catalog, Bytes metadata) {
  if (!catalog(code, version, operation_class)) return std::unexpected(BrowserError::Unsupported);
  return prepare_request_as(op, RequestForm{code, version, operation_class, false}, std::move(metadata));
}

}  // namespace

bool is_capability_code(std::uint32_t code) {
  return std::find(kCapabilityCodes.begin(), kCapabilityCodes.end(), code) != kCapabilityCodes.end();
}

bool capabilities_valid_for_resource(std::uint8_t resource_kind, const CapabilitySet& capabilities) {
  switch (resource_kind) {
    case 1:
      return all_in(capabilities, kTabCapabilities);
    case 2:
      return single(capabilities, kRequestGrant) || all_in(capabilities, kPageCapabilities);
    case 3:
      return single(capabilities, op::ListTabs);
    default:
      return false;
  }
}

bool capabilities_fit_version(const CapabilitySet& capabilities, std::uint16_t version) {
  if (version >= 2) return true;
  return std::all_of(capabilities.codes.begin(), capabilities.codes.end(),
                     [](std::uint16_t code) { return code <= kLastSchema1Code; });
}

std::uint16_t request_grant_version(const GrantRequest& request) {
  const bool newer = std::any_of(request.capabilities.begin(), request.capabilities.end(),
                                 [](std::uint16_t code) { return code > kLastSchema1Code; });
  return newer ? 2 : 1;
}

std::uint16_t grant_status_version(const CatalogCheck& catalog) {
  return catalog(kGrantStatus, 2, kStatusClass) ? 2 : 1;
}

std::uint16_t list_active_grants_version(const CatalogCheck& catalog) {
  return catalog(kListActiveGrants, 2, kListClass) ? 2 : 1;
}

Bytes encode_grant_request(const GrantRequest& request) {
  tranche::Writer w(kGrantRequestSize);
  w.bytes16(request.subject)
      .u8(request.kind)
      .u8(static_cast<std::uint8_t>(request.capabilities.size()))
      .zeros(2)
      .u32(request.parameter)
      .bytes16(request.extra.value_or(domain::Bytes16{}));
  for (std::size_t i = 0; i < kMaxCapabilities; ++i) {
    w.u32(i < request.capabilities.size() ? request.capabilities[i] : 0u);
  }
  return std::move(w).take();
}

Decoded<GrantStatus> decode_grant_status_schema(ByteView metadata, ByteView body, std::uint16_t version,
                                                const std::optional<GrantId>& expected_id) {
  if (metadata.size() != kGrantStatusSize || !body.empty()) return refuse();
  const Fields f(metadata);
  GrantStatus out;
  out.grant_id = f.bytes16(0);
  out.state = f.u8(16);
  out.resource_kind = f.u8(17);
  const std::uint8_t count = f.u8(18);
  const std::uint8_t tab_flag = f.u8(19);
  if (tranche::all_zero(out.grant_id)) return refuse();
  if (expected_id && out.grant_id != *expected_id) return refuse();
  if (out.state < 1 || out.state > 4 || out.resource_kind < 1 || out.resource_kind > 3) return refuse();
  const bool with_tab = out.state == 4 && out.resource_kind == 2;
  if (tab_flag > 1 || (tab_flag == 1) != with_tab || !f.zero(20, 4)) return refuse();

  const std::uint64_t stamp = f.u64(24);
  const bool stamped = out.state == 1 || out.state == 4;
  if ((stamp != 0) != stamped) return refuse();
  if (stamped) out.stamp = stamp;

  const domain::Bytes16 detail = f.bytes16(32);
  if (tranche::all_zero(detail) == (out.state == 4)) return refuse();
  if (out.state == 4) out.detail = detail;

  auto tab = read_flagged_tab(f, 48, with_tab);
  if (!tab) return refuse();
  out.tab = *tab;

  auto capabilities = read_capabilities(f, 72, count, version, out.resource_kind);
  if (!capabilities) return refuse();
  out.capabilities = std::move(*capabilities);
  return out;
}

Decoded<std::vector<ActiveGrantRecord>> decode_grant_list_active_schema(ByteView metadata, ByteView body,
                                                                        std::uint16_t version) {
  if (metadata.size() != 8) return refuse();
  const Fields head(metadata);
  const std::uint16_t count = head.u16(0);
  if (count > kMaxActiveGrants || head.u16(2) != kActiveGrantRecordSize || !head.zero(4, 4)) return refuse();
  if (body.size() != kActiveGrantRecordSize * count) return refuse();

  std::vector<ActiveGrantRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Fields r(body.subspan(i * kActiveGrantRecordSize, kActiveGrantRecordSize));
    ActiveGrantRecord record;
    record.grant_id = r.bytes16(0);
    record.resource_kind = r.u8(16);
    const std::uint8_t capability_count = r.u8(17);
    const std::uint16_t tab_flag = r.u16(18);
    record.stamp = r.u64(24);
    if (tranche::all_zero(record.grant_id)) return refuse();
    // Ids compare as unsigned 128-bit big-endian numbers: byte order.
    if (!records.empty() && !(records.back().grant_id < record.grant_id)) return refuse();
    if (record.resource_kind < 1 || record.resource_kind > 3) return refuse();
    const bool with_tab = record.resource_kind == 2;
    if (tab_flag > 1 || (tab_flag == 1) != with_tab || !r.zero(20, 4) || record.stamp == 0) return refuse();
    auto tab = read_flagged_tab(r, 32, with_tab);
    if (!tab) return refuse();
    record.tab = *tab;
    auto capabilities = read_capabilities(r, 56, capability_count, version, record.resource_kind);
    if (!capabilities) return refuse();
    record.capabilities = std::move(*capabilities);
    records.push_back(std::move(record));
  }
  return records;
}

Bytes encode_grant_id(const GrantId& grant_id) {
  return Bytes(grant_id.begin(), grant_id.end());
}

Decoded<void> decode_release_success(ByteView metadata, ByteView body) {
  if (!metadata.empty() || !body.empty()) return refuse();
  return {};
}

std::expected<PreparedRequest, BrowserError> prepare_request_grant(const GrantRequest& request,
                                                                   const CatalogCheck& catalog) {
  return prepared(PortOperation::RequestGrant, kRequestGrant, request_grant_version(request), kRequestClass,
                  catalog, encode_grant_request(request));
}

std::expected<PreparedRequest, BrowserError> prepare_grant_status(const GrantId& grant_id,
                                                                  const CatalogCheck& catalog) {
  return prepared(PortOperation::GrantStatus, kGrantStatus, grant_status_version(catalog), kStatusClass,
                  catalog, encode_grant_id(grant_id));
}

std::expected<PreparedRequest, BrowserError> prepare_list_active_grants(const CatalogCheck& catalog) {
  return prepared(PortOperation::ListActiveGrants, kListActiveGrants, list_active_grants_version(catalog),
                  kListClass, catalog, {});
}

std::expected<PreparedRequest, BrowserError> prepare_release_grant(const GrantId& grant_id,
                                                                   const CatalogCheck& catalog) {
  return prepared(PortOperation::ReleaseGrant, kReleaseGrant, 1, kReleaseClass, catalog,
                  encode_grant_id(grant_id));
}

}  // namespace grant
}  // namespace tovrin_mcp::browser
