/*
 * Maps the outcome-kind and submit-error enums to their variant names.
 */
#include "ipc/v7/actor/records.hpp"

namespace tovrin_mcp::ipc::v7::actor {

std::string_view to_string(RequestOutcomeError::Kind kind) {
  switch (kind) {
    case RequestOutcomeError::Kind::Operation:
      return "Operation";
    case RequestOutcomeError::Kind::Cancelled:
      return "Cancelled";
    case RequestOutcomeError::Kind::DeadlineExceeded:
      return "DeadlineExceeded";
    case RequestOutcomeError::Kind::OutcomeUnknown:
      return "OutcomeUnknown";
    case RequestOutcomeError::Kind::ConnectionLost:
      return "ConnectionLost";
    case RequestOutcomeError::Kind::ResponseTooLarge:
      return "ResponseTooLarge";
    case RequestOutcomeError::Kind::ConnectionClosed:
      return "ConnectionClosed";
  }
  // Reached only for a Kind outside the listed values, such as one cast from an unchecked integer;
  // it is named like ConnectionClosed, the struct's default kind.
  return "ConnectionClosed";
}

std::string_view to_string(SubmitError error) {
  // Any value other than IdsExhausted, including an out-of-range one, is named ConnectionClosed.
  return error == SubmitError::IdsExhausted ? "IdsExhausted" : "ConnectionClosed";
}

}  // namespace tovrin_mcp::ipc::v7::actor
