#pragma once

#include "ipc/peer_identity.hpp"
#include "ipc/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <utility>

namespace tovrin_mcp::ipc {

// How the program at the other end of a socket is checked: against a code
// policy when one is configured, otherwise not at all. Consumed by one check.
class PeerAuthenticator {
 public:
  PeerAuthenticator() = default;
  explicit PeerAuthenticator(std::optional<peer_identity::PeerCodePolicy> policy)
      : policy_(std::move(policy)) {}

  [[nodiscard]] const std::optional<peer_identity::PeerCodePolicy>& policy() const { return policy_; }

  // Blocking. Takes the descriptor and closes it on every path.
  [[nodiscard]] std::expected<void, peer_identity::PeerIdentityError> authenticate(UniqueFd fd) &&;

 private:
  std::optional<peer_identity::PeerCodePolicy> policy_;
};

enum class AuthenticateErrorKind : std::uint8_t {
  Identity,         // the code check refused the peer
  PeerPid,          // reading the peer's credentials failed (carries the error)
  PeerPidMismatch,  // the peer's process id differs from the expected one
  PeerUidMismatch,  // the peer runs as another user
};

struct AuthenticateError {
  AuthenticateErrorKind kind;
  std::error_code error;                                     // PeerPid only
  std::optional<peer_identity::PeerIdentityError> identity;  // Identity only

  friend bool operator==(const AuthenticateError&, const AuthenticateError&) = default;
};

// The blocking peer check, for the blocking pool. It owns `fd` and closes it
// on every path. The peer must run as this process's effective user, and as
// `expected_pid` when one is given; only then does the code check run.
[[nodiscard]] std::expected<void, AuthenticateError> check_peer(UniqueFd fd, PeerAuthenticator authenticator,
                                                                std::optional<pid_t> expected_pid);

}  // namespace tovrin_mcp::ipc
