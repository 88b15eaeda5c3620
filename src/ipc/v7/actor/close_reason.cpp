/*
 * Turns a close reason into text. A reason that carries a protocol error prints as Protocol(name),
 * using that error's own text, and every coordinator reason prints as its variant name.
 */
#include "ipc/v7/actor/close_reason.hpp"

namespace tovrin_mcp::ipc::v7::actor {

std::string to_string(CloseReason reason) {
  // Checked before the switch because values up to kLastErrorNumber are not named cases there and
  // would otherwise fall through to its end.
  if (const auto error = protocol_error(reason)) return "Protocol(" + std::string(to_string(*error)) + ")";
  switch (reason) {
    case CloseReason::UnexpectedFrame:
      return "UnexpectedFrame";
    case CloseReason::ResponseMismatch:
      return "ResponseMismatch";
    case CloseReason::UnissuedCancel:
      return "UnissuedCancel";
    case CloseReason::InvalidWindowUpdate:
      return "InvalidWindowUpdate";
    case CloseReason::UnexpectedWindowUpdate:
      return "UnexpectedWindowUpdate";
    case CloseReason::UnexpectedCancel:
      return "UnexpectedCancel";
    case CloseReason::NoResponseInProgress:
      return "NoResponseInProgress";
    case CloseReason::ResponseSequenceMismatch:
      return "ResponseSequenceMismatch";
    case CloseReason::ResponseLengthMismatch:
      return "ResponseLengthMismatch";
    case CloseReason::ResponseEndMismatch:
      return "ResponseEndMismatch";
    case CloseReason::ReceiveCreditExceeded:
      return "ReceiveCreditExceeded";
    case CloseReason::Disconnected:
      return "Disconnected";
  }
  // Reached only by a value above kLastErrorNumber that matches none of the listed enumerators.
  return "Disconnected";
}

}  // namespace tovrin_mcp::ipc::v7::actor
