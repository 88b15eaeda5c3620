#include "ipc/v7/error.hpp"

#include <array>

namespace tovrin_mcp::ipc::v7 {
namespace {

constexpr std::array<std::string_view, kLastErrorNumber + 1> kNames = {
    "BadMagic",
    "UnsupportedVersion",
    "InvalidKind",
    "PayloadTooLarge",
    "BufferLimitExceeded",
    "InvalidDirection",
    "InvalidRequestId",
    "InvalidPayloadLength",
    "InvalidReservedBits",
    "InvalidFlags",
    "InvalidProfileBinding",
    "InvalidAuthenticationErrorCode",
    "InvalidOperationErrorCode",
    "InvalidStatus",
    "InvalidStatusErrorCode",
    "InvalidResponseStartTerminality",
    "InvalidConnectionReady",
    "MissingRequiredFeatureFlags",
    "MissingCatalogOperation",
    "IncompatibleCatalogOperation",
    "InvalidDeclaredBodyLen",
    "InvalidMetadataLen",
    "InvalidDataLen",
    "InvalidCancelReason",
    "InvalidWindowUpdateDirection",
    "InvalidWindowUpdateIncrement",
    "TruncatedFrame",
};

}  // namespace

std::string_view to_string(Error error) {
  return kNames.at(static_cast<std::size_t>(error));
}

}  // namespace tovrin_mcp::ipc::v7
