#include "ipc/peer_authenticator.hpp"

#include <unistd.h>

namespace tovrin_mcp::ipc {

std::expected<void, peer_identity::PeerIdentityError> PeerAuthenticator::authenticate(UniqueFd fd) && {
  if (!policy_) return {};
  return peer_identity::validate_peer(std::move(fd), *policy_);
}

std::expected<void, AuthenticateError> check_peer(UniqueFd fd, PeerAuthenticator authenticator,
                                                  std::optional<pid_t> expected_pid) {
  // The browser runs as the same user as this server; a socket held by any
  // other user is never the browser, whatever else is configured.
  const auto credentials = peer_identity::read_peer_credentials(fd.get());
  if (!credentials)
    return std::unexpected(AuthenticateError{AuthenticateErrorKind::PeerPid, credentials.error(), {}});
  if (expected_pid && credentials->pid != *expected_pid) {
    return std::unexpected(AuthenticateError{AuthenticateErrorKind::PeerPidMismatch, {}, {}});
  }
  if (credentials->uid != ::geteuid()) {
    return std::unexpected(AuthenticateError{AuthenticateErrorKind::PeerUidMismatch, {}, {}});
  }
  auto verdict = std::move(authenticator).authenticate(std::move(fd));
  if (!verdict)
    return std::unexpected(AuthenticateError{AuthenticateErrorKind::Identity, {}, verdict.error()});
  return {};
}

}  // namespace tovrin_mcp::ipc
