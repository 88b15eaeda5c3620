#pragma once

#include "domain/sha256.hpp"
#include "ipc/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Who is at the other end of a connected Unix-domain socket, and whether the
// program it runs is the one a configuration expects.
namespace tovrin_mcp::ipc::peer_identity {

// What the peer's program must be. Nothing of it is built into the program;
// it comes only from configuration.
struct PeerCodePolicy {
  // The canonical location of the peer's executable, compared component by
  // component. It must name the file itself, not a symbolic link to it.
  std::string path;
  // The SHA-256 of the executable's bytes, when the configuration pins them.
  std::optional<domain::Sha256Digest> sha256;

  friend bool operator==(const PeerCodePolicy&, const PeerCodePolicy&) = default;
};

// What the peer's program is.
struct PeerIdentity {
  std::string path;                            // canonical path of the running executable
  std::optional<domain::Sha256Digest> sha256;  // read only when the policy pins a digest
};

// The kernel's record of the peer, taken when the connection was made.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

enum class PeerIdentityErrorKind : std::uint8_t {
  Credentials,         // reading the peer's credentials failed (carries the error)
  InvalidCredentials,  // the credentials name no process (process id 0)
  Security,            // a call of the code check failed (carries the error)
  Unavailable,         // the peer process is gone, or its executable cannot be named
  IdentityMismatch,    // path or digest differs from the policy
};

struct PeerIdentityError {
  PeerIdentityErrorKind kind;
  std::error_code error;  // Credentials and Security only

  friend bool operator==(const PeerIdentityError&, const PeerIdentityError&) = default;
};

[[nodiscard]] std::string_view message(PeerIdentityErrorKind kind);

// SO_PEERCRED of a connected Unix-domain socket. A short answer is a
// bad-message error.
[[nodiscard]] std::expected<PeerCredentials, std::error_code> read_peer_credentials(int fd);

// Checks the peer of `fd` against `policy`. Blocking; the descriptor is closed
// before it returns. The process is held by a process descriptor while its
// executable is read, and must still be running afterwards, so a process id
// reused in between is never mistaken for the peer.
[[nodiscard]] std::expected<void, PeerIdentityError> validate_peer(UniqueFd fd, const PeerCodePolicy& policy);

// The running executable of process `pid`: its canonical path and, when
// `with_digest`, the SHA-256 of its bytes.
[[nodiscard]] std::expected<PeerIdentity, PeerIdentityError> read_identity(pid_t pid, bool with_digest);

// True when the paths are equal component by component and, if the policy
// pins a digest, the digests are equal. Repeated separators, a trailing
// separator and "." components (except a leading one of a relative path) are
// ignored; nothing else is normalized.
[[nodiscard]] bool identity_matches(const PeerCodePolicy& policy, const PeerIdentity& identity);

// The component comparison of identity_matches on its own.
[[nodiscard]] bool paths_match(std::string_view a, std::string_view b);

}  // namespace tovrin_mcp::ipc::peer_identity
