#pragma once

#include "ipc/v7/error.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace tovrin_mcp::ipc::v7 {

// One operation the browser serves on a connection, as announced in its
// ConnectionReady frame.
struct OperationCatalogEntry {
  std::uint16_t operation = 0;  // non-zero
  std::uint16_t version = 0;    // non-zero
  // Assigned by the browser. Bit 2 marks operations whose outcome is unknown
  // when the client gives up on them after sending.
  std::uint32_t operation_class = 0;

  friend bool operator==(const OperationCatalogEntry&, const OperationCatalogEntry&) = default;
};

// Feature bits the client requires of every connection.
inline constexpr std::uint32_t kRequiredFeatureFlags = 0x3f;

// Class bit of operations whose effect may have happened when their answer is lost.
inline constexpr std::uint32_t kOutcomeUnknownClassBit = 0x4;

// The acceptance test of a ready connection: the required feature bits and the
// three handshake-level operations 1 and 2 (class 4) and 3 (class 2), each
// checked at its first entry.
[[nodiscard]] std::expected<void, Error> require_p60_catalog(std::uint32_t feature_flags,
                                                             std::span<const OperationCatalogEntry> catalog);

// True when some entry has exactly `operation`, a version of at least
// `min_version` and exactly `operation_class`.
[[nodiscard]] bool catalog_supports_operation(std::span<const OperationCatalogEntry> catalog,
                                              std::uint16_t operation, std::uint16_t min_version,
                                              std::uint32_t operation_class);

}  // namespace tovrin_mcp::ipc::v7
