/*
 * Builds the peer endpoints and IPC configurations for unrestricted development mode. The peer
 * socket lives in a per-user directory under /tmp, named by the effective uid. A configuration
 * gets an in-memory pairing state made from the seed, plus a profile-binding mode. The profile
 * variants decode and re-encode the profile identifier, and replace the unchecked binding with an
 * expected one.
 */
#include "browser/connect/config.hpp"

#include <unistd.h>

namespace tovrin_mcp::browser {

std::string development_socket_path(uid_t uid) {
  // For example, uid 1000 gives /tmp/tovrin-mcp-dev-peer-1000/socket.
  return "/tmp/tovrin-mcp-dev-peer-" + std::to_string(uid) + "/socket";
}

PeerEndpoint PeerEndpoint::automatic_unrestricted_development() {
  return PeerEndpoint(Automatic{development_socket_path(::geteuid()), std::nullopt});
}

std::expected<PeerEndpoint, BrowserError> PeerEndpoint::automatic_unrestricted_development_for_profile(
    std::string_view profile) {
  const auto bytes = decode_identifier(profile);
  // A profile string that does not decode is reported as Unavailable before any socket path is
  // built.
  if (!bytes) return std::unexpected(BrowserError::Unavailable);
  // The endpoint stores encode_identifier's form of the decoded bytes, not the caller's text.
  return PeerEndpoint(Automatic{development_socket_path(::geteuid()), encode_identifier(*bytes)});
}

std::optional<ipc::ProfileBinding> ProfileBindingMode::expected_binding(
    const std::optional<ipc::ProfileBinding>& pinned) const {
  // Pinned passes through the caller's pinned binding, Unchecked expects none, and Expected
  // returns the binding the mode holds.
  switch (kind_) {
    case Kind::Pinned:
      return pinned;
    case Kind::Unchecked:
      return std::nullopt;
    case Kind::Expected:
      return binding_;
  }
  return std::nullopt;
}

IpcBrowserConfig IpcBrowserConfig::unrestricted_development(PeerEndpoint endpoint,
                                                            const ipc::v7::PairingSeed& seed) {
  IpcBrowserConfig config;
  config.endpoint = std::move(endpoint);
  config.pairing_state = std::make_shared<InMemoryPairingState>(seed);
  config.profile_binding = ProfileBindingMode::unchecked();
  return config;
}

IpcBrowserConfig IpcBrowserConfig::unrestricted_development_for_profile(PeerEndpoint endpoint,
                                                                        const ipc::ProfileBinding& binding,
                                                                        const ipc::v7::PairingSeed& seed) {
  // Only the profile binding is overridden, so the endpoint and pairing state are built exactly as
  // in the unchecked configuration.
  IpcBrowserConfig config = unrestricted_development(std::move(endpoint), seed);
  config.profile_binding = ProfileBindingMode::expected(binding);
  return config;
}

}  // namespace tovrin_mcp::browser
