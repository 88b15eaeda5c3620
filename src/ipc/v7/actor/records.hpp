#pragma once

#include "async/oneshot.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

// The values that pass between a connection's handles and its coordinator.
namespace tovrin_mcp::ipc::v7::actor {

// One operation as a caller submits it.
struct OperationRequest {
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  // Requested deadline; 0 asks for the operation's default. The coordinator
  // clamps it with operation_deadline_ms.
  std::uint32_t deadline_ms = 0;
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint8_t> body;  // possibly empty
};

// A successful (status 0) answer.
struct OperationResponse {
  std::uint16_t operation = 0;  // as echoed by the browser, equal to the request's
  std::uint16_t version = 0;
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint8_t> body;
  friend bool operator==(const OperationResponse&, const OperationResponse&) = default;
};

// Why a submitted operation has no OperationResponse. The kind numbers are fixed.
struct RequestOutcomeError {
  enum class Kind : std::uint32_t {
    Operation = 0,         // the browser failed it with `code` (status 1)
    Cancelled = 1,         // status 2
    DeadlineExceeded = 2,  // status 3, or the client's deadline passed for an operation not in doubt
    OutcomeUnknown = 3,    // status 4, or given up on an operation whose class marks it in doubt
    ConnectionLost = 4,    // the connection was lost for an operation not in doubt
    ResponseTooLarge = 5,  // the response declared a body longer than 2^28 bytes
    ConnectionClosed = 6,  // closed for a protocol violation or poisoned, or no outcome came
  };

  Kind kind = Kind::ConnectionClosed;
  std::uint32_t code = 0;  // the browser's error code, for Kind::Operation only

  [[nodiscard]] static constexpr RequestOutcomeError Operation(std::uint32_t code) {
    return {Kind::Operation, code};
  }
  static const RequestOutcomeError Cancelled;
  static const RequestOutcomeError DeadlineExceeded;
  static const RequestOutcomeError OutcomeUnknown;
  static const RequestOutcomeError ConnectionLost;
  static const RequestOutcomeError ResponseTooLarge;
  static const RequestOutcomeError ConnectionClosed;

  friend constexpr bool operator==(const RequestOutcomeError&, const RequestOutcomeError&) = default;
};

inline constexpr RequestOutcomeError RequestOutcomeError::Cancelled{Kind::Cancelled, 0};
inline constexpr RequestOutcomeError RequestOutcomeError::DeadlineExceeded{Kind::DeadlineExceeded, 0};
inline constexpr RequestOutcomeError RequestOutcomeError::OutcomeUnknown{Kind::OutcomeUnknown, 0};
inline constexpr RequestOutcomeError RequestOutcomeError::ConnectionLost{Kind::ConnectionLost, 0};
inline constexpr RequestOutcomeError RequestOutcomeError::ResponseTooLarge{Kind::ResponseTooLarge, 0};
inline constexpr RequestOutcomeError RequestOutcomeError::ConnectionClosed{Kind::ConnectionClosed, 0};

// The variant name, e.g. "OutcomeUnknown".
[[nodiscard]] std::string_view to_string(RequestOutcomeError::Kind kind);

// What the caller of an admitted request finally gets.
using RequestOutcome = std::expected<OperationResponse, RequestOutcomeError>;

enum class SubmitError : std::uint8_t {
  IdsExhausted = 0,      // no submission id or request id left on this connection
  ConnectionClosed = 1,  // the connection closed before the submission was admitted
};

[[nodiscard]] std::string_view to_string(SubmitError error);

// The coordinator's answer to an abandon.
enum class AbandonAck : std::uint8_t {
  Abandoned = 0,  // it was still queued and was removed; the browser never saw it
  NotQueued = 1,  // already admitted, refused, or never submitted
};

// An admitted request: its id on the wire and where its outcome will arrive.
struct Admission {
  std::uint32_t request_id = 0;
  async::OneShotReceiver<RequestOutcome> outcome;
};

// The coordinator's reply to a submission.
using AdmissionReply = std::expected<Admission, SubmitError>;

// Acknowledgements that carry no value.
struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

}  // namespace tovrin_mcp::ipc::v7::actor
