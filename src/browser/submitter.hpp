#pragma once

// The stretch of every browser operation between its encoder and its decoder
// that does not depend on the connection cache: one request submitted on a
// connection under the caller's cancellation, the wait for its outcome, what
// the cancellation records about how it ended, and the table that turns a
// failed outcome into a BrowserError.

#include "async/async_mutex.hpp"
#include "browser/cancellation.hpp"
#include "browser/error.hpp"
#include "browser/records/common.hpp"
#include "ipc/v7/actor/descriptor_body_source.hpp"
#include "ipc/v7/actor/handles.hpp"
#include "ipc/v7/actor/records.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

namespace tovrin_mcp::browser {

// A request whose body is read from open files while it is sent.
struct StreamingRequest {
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  std::uint32_t deadline_ms = 0;
  Bytes metadata;
  ipc::v7::actor::DescriptorBodySource body;
};

using SubmitRequest = std::variant<ipc::v7::actor::OperationRequest, StreamingRequest>;

// Why a submitted request brought no response.
struct SubmitFailure {
  enum class Kind : std::uint8_t {
    Cancelled,  // the caller's cancellation came first; the browser never saw the request
    Refused,    // the connection refused the submission (closed, or out of ids)
    Outcome,    // the request was admitted and ended without a response
  };
  Kind kind = Kind::Refused;
  ipc::v7::actor::RequestOutcomeError outcome;  // Kind::Outcome only

  friend bool operator==(const SubmitFailure&, const SubmitFailure&) = default;
};

using SubmitResult = std::expected<ipc::v7::actor::OperationResponse, SubmitFailure>;

// Submits `request` on `peer` and waits for its outcome.
//
// Without a cancellation the submission and both waits are plain. With one
// that is already set, nothing is sent: Cancelled, recorded as such. Otherwise
// the submission races the cancellation (the submission preferred when both
// are ready); a submission still queued when the cancellation fires is
// abandoned (Cancelled, recorded); an admitted request is asked to cancel and
// still delivers its real outcome. A failed outcome under a set cancellation
// is recorded by its severity; a lost or closed connection and a too-large
// response count as an unknown outcome only when `outcome_unknown` says the
// operation's effect is in doubt.
[[nodiscard]] asio::awaitable<SubmitResult> submit_request(ipc::v7::actor::PeerHandle peer,
                                                           SubmitRequest request,
                                                           std::shared_ptr<BrowserCancellation> cancellation,
                                                           bool outcome_unknown);

// How an operation turns a failed submission into its error.
struct FailureRules {
  // Losing the connection after submission leaves the effect in doubt.
  bool outcome_unknown = false;
  // The browser's error code of a failed operation to a case.
  BrowserError (*operation_error)(std::uint32_t code) = map_operation_error;
  // A refused submission also evicts the connection.
  bool evict_on_refusal = false;
  // A lost, closed or undetermined outcome evicts the connection and is
  // reported as in doubt whatever `outcome_unknown` says.
  bool evict_on_loss = false;
};

struct MappedFailure {
  BrowserError error = BrowserError::Operation;
  bool evict = false;  // the connection that carried the request is not to be used again

  friend bool operator==(const MappedFailure&, const MappedFailure&) = default;
};

// The shared outcome table: a refused submission is Unavailable; a browser
// failure goes through `operation_error`; Cancelled and DeadlineExceeded keep
// their names; a lost, closed or undetermined outcome is TransportOutcomeUnknown
// when the effect is in doubt, else Unavailable; a response too large to take
// evicts and is TransportOutcomeUnknown when in doubt, else Operation.
[[nodiscard]] MappedFailure map_submit_failure(const SubmitFailure& failure, const FailureRules& rules);

// The lock, unless the cancellation fires first (a lock that is free at once
// wins over a cancellation that is already set). Nothing when the
// cancellation won or the wait was cancelled.
[[nodiscard]] asio::awaitable<std::optional<async::AsyncMutex::Guard>> lock_unless_cancelled(
    async::AsyncMutex& mutex, std::shared_ptr<BrowserCancellation> cancellation);

}  // namespace tovrin_mcp::browser
