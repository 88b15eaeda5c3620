#pragma once

// Payloads of the grant operations: request (0x100), status (0x101), the
// active list (0x102) and release (0x103). A grant lets the client use a set
// of operations on a resource; its capabilities are operation codes. These
// four operations submit on their own: the version helpers below make their
// catalog-dependent choices, and the prepare functions bundle the choice, the
// catalog check and the request for the connection layer.

#include "browser/error.hpp"
#include "browser/records/grants.hpp"
#include "browser/wire/operations.hpp"
#include "browser/wire/tranche.hpp"

#include "domain/operation_codes.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace tovrin_mcp::browser::grant {

inline constexpr std::uint16_t kRequestGrant = domain::op::RequestGrant;
inline constexpr std::uint16_t kGrantStatus = domain::op::GrantStatus;
inline constexpr std::uint16_t kListActiveGrants = domain::op::ListActiveGrants;
inline constexpr std::uint16_t kReleaseGrant = domain::op::ReleaseGrant;

inline constexpr std::size_t kMaxCapabilities = 8;
inline constexpr std::size_t kMaxActiveGrants = 64;
inline constexpr std::size_t kGrantRequestSize = 72;
inline constexpr std::size_t kGrantStatusSize = 104;
inline constexpr std::size_t kActiveGrantRecordSize = 88;

// The operation codes a grant may name, ascending.
inline constexpr std::array<std::uint16_t, 12> kCapabilityCodes{domain::op::CreateTab,
                                                                domain::op::NavigateTab,
                                                                domain::op::ReadPage,
                                                                domain::op::RequestGrant,
                                                                domain::op::ListTabs,
                                                                domain::op::QueryTabs,
                                                                domain::op::CreateTabWithOptions,
                                                                domain::op::CloseTab,
                                                                domain::op::CommitNavigation,
                                                                domain::op::WaitForCondition,
                                                                domain::op::SnapshotAx,
                                                                domain::op::ReadContent};

[[nodiscard]] bool is_capability_code(std::uint32_t code);

// Whether a resource of `resource_kind` (1 to 3) admits the capabilities.
[[nodiscard]] bool capabilities_valid_for_resource(std::uint8_t resource_kind,
                                                   const CapabilitySet& capabilities);

// Schema 1 knows only the codes up to ListTabs (0x200); schema 2 knows them all.
[[nodiscard]] bool capabilities_fit_version(const CapabilitySet& capabilities, std::uint16_t version);

// request_grant asks for version 2 exactly when it names a code above ListTabs.
[[nodiscard]] std::uint16_t request_grant_version(const GrantRequest& request);
// grant_status and list_active_grants use version 2 when the catalog lists
// their operation at version 2 or higher with their class (0 and 2).
[[nodiscard]] std::uint16_t grant_status_version(const CatalogCheck& catalog);
[[nodiscard]] std::uint16_t list_active_grants_version(const CatalogCheck& catalog);

// The 72-byte request. It checks nothing: the count byte is the list's length
// and the slots hold its first eight codes (requests hold at most eight).
[[nodiscard]] tranche::Bytes encode_grant_request(const GrantRequest& request);

// The 104-byte status answer of request_grant and grant_status, sent at
// `version`. For grant_status, `expected_id` is the grant asked about.
[[nodiscard]] tranche::Decoded<GrantStatus> decode_grant_status_schema(
    tranche::ByteView metadata, tranche::ByteView body, std::uint16_t version,
    const std::optional<GrantId>& expected_id = std::nullopt);

// The active grants, ascending by id.
[[nodiscard]] tranche::Decoded<std::vector<ActiveGrantRecord>> decode_grant_list_active_schema(
    tranche::ByteView metadata, tranche::ByteView body, std::uint16_t version);

// release_grant's request is the grant id; its success is empty both ways.
[[nodiscard]] tranche::Bytes encode_grant_id(const GrantId& grant_id);
[[nodiscard]] tranche::Decoded<void> decode_release_success(tranche::ByteView metadata,
                                                            tranche::ByteView body);

// The request each operation sends on the connection whose catalog is
// `catalog`: the version chosen as above, then `Unsupported` unless the
// catalog lists the operation at that version or higher with its class.
[[nodiscard]] std::expected<PreparedRequest, BrowserError> prepare_request_grant(const GrantRequest& request,
                                                                                 const CatalogCheck& catalog);
[[nodiscard]] std::expected<PreparedRequest, BrowserError> prepare_grant_status(const GrantId& grant_id,
                                                                                const CatalogCheck& catalog);
[[nodiscard]] std::expected<PreparedRequest, BrowserError> prepare_list_active_grants(
    const CatalogCheck& catalog);
[[nodiscard]] std::expected<PreparedRequest, BrowserError> prepare_release_grant(const GrantId& grant_id,
                                                                                 const CatalogCheck& catalog);

}  // namespace tovrin_mcp::browser::grant
