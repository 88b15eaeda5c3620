/*
 * Turns a ConnectError into text for people. to_string gives the bare name of the kind. describe
 * adds the detail field that kind fills: the I/O error's message, the protocol error's name, or
 * the browser's rejection code. Any other kind is left as its bare name.
 */
#include "ipc/v7/actor/connect_error.hpp"

#include "domain/encoding.hpp"

namespace tovrin_mcp::ipc::v7::actor {

std::string_view to_string(ConnectError::Kind kind) {
  switch (kind) {
    case ConnectError::Kind::Io:
      return "Io";
    case ConnectError::Kind::Timeout:
      return "Timeout";
    case ConnectError::Kind::Closed:
      return "Closed";
    case ConnectError::Kind::Protocol:
      return "Protocol";
    case ConnectError::Kind::UnexpectedFrame:
      return "UnexpectedFrame";
    case ConnectError::Kind::ProfileMismatch:
      return "ProfileMismatch";
    case ConnectError::Kind::PairingPending:
      return "PairingPending";
    case ConnectError::Kind::AuthenticationRejected:
      return "AuthenticationRejected";
    case ConnectError::Kind::IncompatibleCatalog:
      return "IncompatibleCatalog";
  }
  // A value that matches no enumerator, for example one made by a cast, is named Closed, which is
  // also the default kind of a ConnectError.
  return "Closed";
}

std::string describe(const ConnectError& error) {
  std::string text(to_string(error.kind));
  switch (error.kind) {
    case ConnectError::Kind::Io:
      text += ": " + error.io.message();
      break;
    case ConnectError::Kind::Protocol:
      text += ": " + std::string(to_string(error.protocol));
      break;
    case ConnectError::Kind::AuthenticationRejected:
      text += ": code " + std::to_string(error.code);
      break;
    default:
      break;
  }
  return text;
}

}  // namespace tovrin_mcp::ipc::v7::actor
