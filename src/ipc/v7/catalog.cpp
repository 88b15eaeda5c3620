/*
 * Checks the operation catalog of a ready connection. require_p60_catalog tests the feature bits,
 * then three fixed operations through require_operation, stopping at the first failure;
 * catalog_supports_operation answers one query over all entries.
 */
#include "ipc/v7/catalog.hpp"

#include <algorithm>

namespace tovrin_mcp::ipc::v7 {
namespace {

std::expected<void, Error> require_operation(std::span<const OperationCatalogEntry> catalog,
                                             std::uint16_t operation, std::uint32_t operation_class) {
  // Only the first entry with this operation is examined; a later duplicate is ignored.
  const auto it = std::ranges::find(catalog, operation, &OperationCatalogEntry::operation);
  if (it == catalog.end()) return std::unexpected(Error::MissingCatalogOperation);
  // A zero version fails as well as a different class; the class must match exactly, so class 6
  // fails a check for 4.
  if (it->version == 0 || it->operation_class != operation_class) {
    return std::unexpected(Error::IncompatibleCatalogOperation);
  }
  return {};
}

}  // namespace

std::expected<void, Error> require_p60_catalog(std::uint32_t feature_flags,
                                               std::span<const OperationCatalogEntry> catalog) {
  // Every required bit must be set; extra bits are ignored.
  if ((feature_flags & kRequiredFeatureFlags) != kRequiredFeatureFlags) {
    return std::unexpected(Error::MissingRequiredFeatureFlags);
  }
  if (auto r = require_operation(catalog, 1, 4); !r) return r;
  if (auto r = require_operation(catalog, 2, 4); !r) return r;
  return require_operation(catalog, 3, 2);
}

bool catalog_supports_operation(std::span<const OperationCatalogEntry> catalog, std::uint16_t operation,
                                std::uint16_t min_version, std::uint32_t operation_class) {
  // Unlike require_operation, any matching entry counts, duplicates included.
  return std::ranges::any_of(catalog, [&](const OperationCatalogEntry& e) {
    return e.operation == operation && e.version >= min_version && e.operation_class == operation_class;
  });
}

}  // namespace tovrin_mcp::ipc::v7
