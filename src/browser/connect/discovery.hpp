#pragma once

#include "browser/connect/discovery_fs.hpp"
#include "browser/connect/identifier.hpp"
#include "browser/error.hpp"
#include "ipc/unique_fd.hpp"
#include "ipc/unix_socket.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Private peer discovery: finds the one live run of the browser that serves a
// profile in the private run tree, checking every directory and file on the
// way, and connects to its socket through the already-open run directory.
//
// The tree, inside the temporary directory of DiscoveryRoots:
//   <root name>/.tovrin-mcp/v7/<profile locator>/runs/<run id>/
//       .tovrin-mcp-endpoint-v7.json   .tovrin-mcp-active-v7.lock   socket
namespace tovrin_mcp::browser {

inline constexpr std::string_view kDiscoveryDir = ".tovrin-mcp";
inline constexpr std::string_view kDiscoveryVersionDir = "v7";
inline constexpr std::string_view kRunsDir = "runs";
inline constexpr std::string_view kEndpointFile = ".tovrin-mcp-endpoint-v7.json";
inline constexpr std::string_view kLockFile = ".tovrin-mcp-active-v7.lock";
inline constexpr std::string_view kSocketName = "socket";

inline constexpr std::size_t kMaxDirectoryNames = 1024;
inline constexpr std::size_t kMaxEndpointBytes = 512;
// How far in the future an endpoint file's creation time may lie.
inline constexpr std::int64_t kEndpointClockSkewMs = 300'000;

struct DiscoveryConfig {
  // Only the final component is used: the name of a directory directly inside
  // the temporary directory.
  std::string root;
  std::string namespace_;  // the endpoint file's "namespace" must equal it
  std::string channel;     // the endpoint file's "channel" must equal it

  friend bool operator==(const DiscoveryConfig&, const DiscoveryConfig&) = default;
};

enum class DiscoveryErrorKind : std::uint8_t {
  InvalidRoot,                 // the root has no usable final component
  InvalidEntry,                // an entry breaks its kind, mode, owner or link rule; "socket" missing
  InvalidEndpoint,             // the endpoint file breaks a rule or is not in canonical form
  UnsupportedEndpointVersion,  // "version" is not 1
  NamespaceMismatch,
  ChannelMismatch,
  NoLiveRun,          // nothing matches the selection, or no profile runs
  AmbiguousProfile,   // no selection and more than one profile runs
  ProfileNotRunning,  // the selected profile has no live run
  AmbiguousRun,       // the chosen profile has more than one live run
  ConnectFailed,      // connecting to "socket" failed (carries the error)
  Io,                 // another system call failed (carries the error)
  TimedOut,           // the scan or the connect outlasted its bound
  Peer,               // the peer check after the connect refused (carries its error)
};

struct DiscoveryError {
  DiscoveryErrorKind kind;
  std::error_code error;                                   // ConnectFailed, Io
  std::optional<ipc::unix_socket::UnixConnectError> peer;  // Peer

  friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

[[nodiscard]] std::string_view message(DiscoveryErrorKind kind);

// Every discovery failure leaves the browser unavailable. (A handshake that
// follows a discovered connect is mapped on its own, as any handshake.)
[[nodiscard]] BrowserError map_discovery_error(const DiscoveryError& error);

// The endpoint file's values once they passed their checks.
struct EndpointMetadata {
  std::string channel;
  std::uint64_t created_unix_ms = 0;
  std::string namespace_;
  std::int32_t pid = 0;
  std::string profile_locator;
  std::string run_id;
  std::string socket;
  std::uint64_t version = 0;
};

// The one byte form an endpoint file may have: the eight members in key
// order, no whitespace, strings inserted without escaping.
[[nodiscard]] std::string canonical_endpoint_bytes(const EndpointMetadata& metadata);

// Checks an endpoint file's content for the run `run_id` of the profile
// `locator`, given the time now in milliseconds since the epoch (0 when the
// clock reads earlier).
[[nodiscard]] std::expected<EndpointMetadata, DiscoveryError> check_endpoint(std::string_view content,
                                                                             const DiscoveryConfig& config,
                                                                             const ProfileLocator& locator,
                                                                             const RunId& run_id,
                                                                             std::uint64_t now_ms);

// A run directory that passed every check, and the browser's process id.
struct LiveRun {
  ipc::UniqueFd run_dir;
  pid_t pid = 0;
};

struct ScannedProfile {
  ProfileLocator locator;
  std::vector<LiveRun> runs;  // empty when the profile has no live run
};

// The single live run chosen, ready for the connect.
struct ResolvedRun {
  ipc::UniqueFd run_dir;
  FileIdentity dir_identity;
  FileIdentity socket_identity;
  pid_t pid = 0;
};

class PrivatePeerDiscovery {
 public:
  // Every valid profile directory with its live runs, in directory order. A
  // missing root, ".tovrin-mcp" or "v7" is an empty result. Blocking.
  [[nodiscard]] static std::expected<std::vector<ScannedProfile>, DiscoveryError> scan(
      const DiscoveryConfig& config, const DiscoveryRoots& roots);

  // The one live run of the selected profile (or of the one running profile
  // when nothing is selected). Blocking.
  [[nodiscard]] static std::expected<ResolvedRun, DiscoveryError> resolve_selection(
      const DiscoveryConfig& config, const std::optional<ProfileLocator>& selection,
      const DiscoveryRoots& roots);

  // The run directory and its "socket" entry are still the ones resolved.
  [[nodiscard]] static std::expected<void, DiscoveryError> revalidate(int run_dir,
                                                                      const FileIdentity& dir_identity,
                                                                      const FileIdentity& socket_identity);
};

// Connects to the run's "socket" by its relative name from inside the run
// directory (connect_in_directory), checking the directory and the socket
// entry before and after. Returns a connected, non-blocking socket. The run
// directory is closed in every case. Blocking.
[[nodiscard]] std::expected<ipc::UniqueFd, DiscoveryError> connect_relative_to_run_dir(ResolvedRun run);

}  // namespace tovrin_mcp::browser
