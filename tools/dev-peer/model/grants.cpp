// Grants (0x100 to 0x103): permissions to use some operations on a resource.
// A request that names a valid capability set for its resource kind is
// granted at once (state 1); a grant for a tab (resource kind 2) belongs to
// the tab whose token is the request's subject.

#include "model/ops.hpp"

#include "domain/operation_codes.hpp"

#include <algorithm>
#include <array>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

namespace op = domain::op;

// The twelve operation codes a grant may list; request_grant refuses any requested slot that holds
// a code outside this set.
constexpr std::array<std::uint32_t, 12> kCapabilities = {
    op::CreateTab,  op::NavigateTab,          op::ReadPage, op::RequestGrant,     op::ListTabs,
    op::QueryTabs,  op::CreateTabWithOptions, op::CloseTab, op::CommitNavigation, op::WaitForCondition,
    op::SnapshotAx, op::ReadContent};

// True when every requested code belongs to the set allowed for the resource kind. Kind 1 allows
// ten codes (neither RequestGrant nor ListTabs). Kind 2 allows RequestGrant only on its own, or
// else any mix of six page-level codes. Kind 3 allows ListTabs only on its own. Any other kind is
// refused.
bool admitted(std::uint8_t resource_kind, const std::vector<std::uint32_t>& caps) {
  const auto all_in = [&](std::initializer_list<std::uint32_t> set) {
    return std::all_of(caps.begin(), caps.end(),
                       [&](std::uint32_t c) { return std::find(set.begin(), set.end(), c) != set.end(); });
  };
  switch (resource_kind) {
    case 1:
      return all_in({op::CreateTab, op::NavigateTab, op::ReadPage, op::QueryTabs, op::CreateTabWithOptions,
                     op::CloseTab, op::CommitNavigation, op::WaitForCondition, op::SnapshotAx,
                     op::ReadContent});
    case 2:
      return caps == std::vector<std::uint32_t>{op::RequestGrant} ||
             all_in({op::NavigateTab, op::ReadPage, op::CommitNavigation, op::WaitForCondition,
                     op::SnapshotAx, op::ReadContent});
    case 3:
      return caps == std::vector<std::uint32_t>{op::ListTabs};
    default:
      return false;
  }
}

// At version 2 or higher any code passes. Below that, every code must be numerically at most
// op::ListTabs. Because the status and listing calls also check this, a grant holding a higher
// code stays hidden from older callers.
bool fits_version(const std::vector<std::uint32_t>& caps, std::uint16_t version) {
  return version >= 2 ||
         std::all_of(caps.begin(), caps.end(), [](std::uint32_t c) { return c <= op::ListTabs; });
}

// Always writes eight u32 slots and pads with zeros. For example, capabilities {a, b} give a, b,
// 0, 0, 0, 0, 0, 0.
void write_slots(Writer& out, const std::vector<std::uint32_t>& caps) {
  for (std::size_t i = 0; i < 8; ++i) out.u32(i < caps.size() ? caps[i] : 0);
}

// A record holds the id, state, kind, code count, tab flag, four zero bytes, stamp, 16 zero bytes,
// the tab or 24 zero bytes, and eight slots. The stamp is shown only for states 1 and 4, and the
// tab only for a state-4 kind-2 grant. Grants made by request_grant have state 1, so their answer
// carries no tab.
Bytes status(const Id16& id, const Grant& grant) {
  const bool with_tab = grant.state == 4 && grant.resource_kind == 2 && grant.tab;
  Writer out;
  out.bytes(id)
      .u8(grant.state)
      .u8(grant.resource_kind)
      .u8(grant.capabilities.size())
      .u8(with_tab ? 1 : 0)
      .zeros(4);
  out.u64(grant.state == 1 || grant.state == 4 ? grant.stamp : 0).zeros(16);
  if (with_tab) {
    write_tab(out, *grant.tab);
  } else {
    out.zeros(24);
  }
  write_slots(out, grant.capabilities);
  return out.take();
}

}  // namespace

// The metadata holds the subject id, kind, count, 2 reserved zero bytes, a u32 parameter, 16
// ignored bytes and eight u32 slots. Checks run in this order: malformed input gives bad_request,
// a disallowed set gives Refused, and a missing tab gives TargetClosed.
Reply request_grant(State& state, const Request& request) {
  Reader in(request.metadata);
  const Id16 subject = in.id16();
  const std::uint8_t kind = in.u8();
  const std::uint8_t count = in.u8();
  const bool reserved_zero = in.zeros(2);
  [[maybe_unused]] const std::uint32_t parameter = in.u32();
  in.bytes(16);  // the extra value: the model has no use for it
  std::vector<std::uint32_t> caps;
  std::array<std::uint32_t, 8> slots{};
  for (auto& slot : slots) slot = in.u32();
  bool valid = reserved_zero && in.done() && request.body.empty() && count >= 1 && count <= 8;
  // The first count slots must be known codes in strictly rising order, which also rules out
  // duplicates. Later slots must be zero. For example, count 2 with slots CreateTab, CreateTab
  // fails at i = 1. The loop stops at the first failure.
  for (std::size_t i = 0; valid && i < 8; ++i) {
    if (i < count) {
      valid = std::find(kCapabilities.begin(), kCapabilities.end(), slots[i]) != kCapabilities.end() &&
              (caps.empty() || slots[i] > caps.back());
      caps.push_back(slots[i]);
    } else {
      valid = slots[i] == 0;
    }
  }
  if (!valid || !fits_version(caps, request.version)) return bad_request();
  if (!admitted(kind, caps)) return fail(failure::Refused);
  Grant grant;
  grant.state = 1;
  grant.resource_kind = kind;
  grant.capabilities = caps;
  // The stamp is clamped to at least 1, so a live grant never shows 0, which status writes for
  // other states.
  grant.stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(1, wall_ms()));
  // A kind-2 grant's subject must match some tab's token. If none matches, nothing is stored.
  if (kind == 2) {
    const auto tab = std::find_if(state.tabs.begin(), state.tabs.end(),
                                  [&](const auto& entry) { return entry.first.token == subject; });
    if (tab == state.tabs.end()) return fail(failure::TargetClosed);
    grant.tab = tab->first;
  }
  const Id16 id = random_id();
  state.grants[id] = grant;
  return answer(status(id, grant));
}

// The metadata must be exactly one non-zero id. An unknown id and a grant hidden by the version
// check both answer Refused.
Reply grant_status(State& state, const Request& request) {
  Reader in(request.metadata);
  const Id16 id = in.id16();
  if (!in.done() || !request.body.empty() || all_zero(id)) return bad_request();
  const auto it = state.grants.find(id);
  if (it == state.grants.end() || !fits_version(it->second.capabilities, request.version))
    return fail(failure::Refused);
  return answer(status(id, it->second));
}

// Lists only state-1 grants visible to the request's version, in map order. Its record differs
// from status: it has no state byte, a u16 tab flag and no 16 zero bytes. That gives the fixed
// size 88 in the head: 16 + 1 + 1 + 2 + 4 + 8 + 24 + 32.
Reply list_active_grants(State& state, const Request& request) {
  if (!request.metadata.empty() || !request.body.empty()) return bad_request();
  Writer body;
  std::size_t count = 0;
  for (const auto& [id, grant] : state.grants) {
    // The limit is checked before filtering, so at most 64 records are written.
    if (count == 64) break;
    if (grant.state != 1 || !fits_version(grant.capabilities, request.version)) continue;
    // Every kind-2 grant that request_grant stores has its tab set, so the tab is written without
    // a further check.
    const bool with_tab = grant.resource_kind == 2;
    body.bytes(id).u8(grant.resource_kind).u8(grant.capabilities.size()).u16(with_tab ? 1 : 0).zeros(4);
    body.u64(grant.stamp);
    if (with_tab) {
      write_tab(body, *grant.tab);
    } else {
      body.zeros(24);
    }
    write_slots(body, grant.capabilities);
    ++count;
  }
  Writer out;
  out.u16(count).u16(88).zeros(4);
  return answer(out.take(), body.take());
}

// Removes the grant by id with no version check. An unknown id gives Refused, and success answers
// with empty metadata.
Reply release_grant(State& state, const Request& request) {
  Reader in(request.metadata);
  const Id16 id = in.id16();
  if (!in.done() || !request.body.empty() || all_zero(id)) return bad_request();
  if (state.grants.erase(id) == 0) return fail(failure::Refused);
  return answer({});
}

}  // namespace tovrin_mcp::dev_peer::model::ops
