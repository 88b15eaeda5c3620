#pragma once

#include "ipc/v7/error.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tovrin_mcp::ipc::v7::actor {

// Why a connection closed. 0..=26 are the protocol errors the reader's
// decoder reported, under their own numbers; the rest are the coordinator's.
enum class CloseReason : std::uint8_t {
  UnexpectedFrame = 27,
  ResponseMismatch = 28,  // also a connection poisoned by its owner
  UnissuedCancel = 29,
  InvalidWindowUpdate = 30,
  UnexpectedWindowUpdate = 31,
  UnexpectedCancel = 32,
  NoResponseInProgress = 33,
  ResponseSequenceMismatch = 34,
  ResponseLengthMismatch = 35,
  ResponseEndMismatch = 36,
  ReceiveCreditExceeded = 37,
  Disconnected = 38,  // the peer went away or stopped answering
};

[[nodiscard]] constexpr CloseReason close_reason_of(Error error) {
  return static_cast<CloseReason>(static_cast<std::uint8_t>(error));
}
// The protocol error a reason carries, when it is one.
[[nodiscard]] constexpr std::optional<Error> protocol_error(CloseReason reason) {
  const auto value = static_cast<std::uint8_t>(reason);
  if (value <= kLastErrorNumber) return static_cast<Error>(value);
  return std::nullopt;
}

// "Protocol(BadMagic)" for reasons 0..=26, else the variant name.
[[nodiscard]] std::string to_string(CloseReason reason);

// The close reason shared by a connection's coordinator (which sets it once)
// and every handle (which reads it).
class CloseReasonCell {
 public:
  [[nodiscard]] std::optional<CloseReason> get() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  // Only the first call records anything.
  void set(CloseReason reason) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = reason;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CloseReason> reason_;
};

}  // namespace tovrin_mcp::ipc::v7::actor
