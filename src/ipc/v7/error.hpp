#pragma once

#include <cstdint>
#include <string_view>

namespace tovrin_mcp::ipc::v7 {

// Protocol errors of the codec and the catalog check. The numbers are part of
// the protocol: a connection closed by a decode error records the same number
// as its close reason, so the order must never change.
enum class Error : std::uint8_t {
  BadMagic = 0,
  UnsupportedVersion = 1,
  InvalidKind = 2,
  PayloadTooLarge = 3,
  BufferLimitExceeded = 4,
  InvalidDirection = 5,
  InvalidRequestId = 6,
  InvalidPayloadLength = 7,
  InvalidReservedBits = 8,
  InvalidFlags = 9,
  InvalidProfileBinding = 10,
  InvalidAuthenticationErrorCode = 11,
  InvalidOperationErrorCode = 12,
  InvalidStatus = 13,
  InvalidStatusErrorCode = 14,
  InvalidResponseStartTerminality = 15,
  InvalidConnectionReady = 16,
  MissingRequiredFeatureFlags = 17,
  MissingCatalogOperation = 18,
  IncompatibleCatalogOperation = 19,
  InvalidDeclaredBodyLen = 20,
  InvalidMetadataLen = 21,
  InvalidDataLen = 22,
  InvalidCancelReason = 23,
  InvalidWindowUpdateDirection = 24,
  InvalidWindowUpdateIncrement = 25,
  TruncatedFrame = 26,
};

inline constexpr std::uint8_t kLastErrorNumber = 26;

// The text form of an error is its variant name, e.g. "BadMagic".
[[nodiscard]] std::string_view to_string(Error error);

}  // namespace tovrin_mcp::ipc::v7
