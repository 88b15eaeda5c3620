/*
 * Turns a browser configuration into a connected Unix socket whose peer has been checked.
 * connect_browser_socket picks the route: an authentication leads to connect_discovered_peer, an
 * explicit path to connect_unix_peer_development, otherwise to connect_development_endpoint. Each
 * blocking step runs through async::run_blocking on the pool within a limit, and a failure of the
 * task itself is mapped before the step's own result is looked at. The descriptor is then adopted
 * on the coroutine's executor and passed to connect_authenticated_unix_stream for the peer check.
 */
#include "browser/connect/endpoint_connect.hpp"

#include "async/blocking_task.hpp"

#include <asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace tovrin_mcp::browser {
namespace {

using ipc::UniqueFd;
using ipc::unix_socket::Socket;

DiscoveryError failure(DiscoveryErrorKind kind, std::error_code error = {}) {
  return {kind, error, {}};
}

// A time-out keeps its own kind; any other task failure carries no system error, so it becomes Io
// with io_error.
DiscoveryError from_blocking(async::BlockingTaskError error) {
  if (error == async::BlockingTaskError::TimedOut) return failure(DiscoveryErrorKind::TimedOut);
  return failure(DiscoveryErrorKind::Io, std::make_error_code(std::errc::io_error));
}

}  // namespace

asio::awaitable<std::expected<UniqueFd, DiscoveryError>> connect_via_dedicated_thread(
    ResolvedRun run, asio::thread_pool& pool, std::chrono::steady_clock::duration limit) {
  using Result = std::expected<UniqueFd, DiscoveryError>;
  // The lambda is mutable so the captured run can be moved into the connect, which takes it by
  // value and closes its directory.
  auto connecting = async::run_blocking<Result>(
      pool, limit, [run = std::move(run)]() mutable { return connect_relative_to_run_dir(std::move(run)); });
  auto outcome = co_await std::move(connecting);
  // Only a failure of the task is mapped here; a DiscoveryError from the connect itself passes
  // through unchanged in *outcome.
  if (!outcome) co_return std::unexpected(from_blocking(outcome.error()));
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<Socket, DiscoveryError>> connect_discovered_peer(
    BrowserAuthentication authentication, DiscoveryRoots roots, asio::thread_pool& pool,
    std::chrono::steady_clock::duration limit) {
  using Resolved = std::expected<ResolvedRun, DiscoveryError>;
  auto resolving = async::run_blocking<Resolved>(
      pool, limit,
      [config = authentication.discovery, selection = authentication.profile_locator,
       roots = std::move(roots)] {
        return PrivatePeerDiscovery::resolve_selection(config, selection, roots);
      });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(from_blocking(resolved.error()));
  // The outer expected is the blocking task and the inner one the resolution: a time-out goes
  // through from_blocking, while a discovery failure is returned as it is.
  if (!*resolved) co_return std::unexpected(resolved->error());
  // The process id from the endpoint file is taken before the run is moved into the connect; it is
  // checked against the peer afterwards.
  const pid_t pid = (*resolved)->pid;

  auto connecting = connect_via_dedicated_thread(std::move(**resolved), pool, limit);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());

  auto socket = ipc::unix_socket::adopt_stream(co_await asio::this_coro::executor, std::move(*connected));
  if (!socket) co_return std::unexpected(failure(DiscoveryErrorKind::Io, socket.error()));
  ipc::PeerAuthenticator authenticator(std::move(authentication.policy));
  auto checking = ipc::unix_socket::connect_authenticated_unix_stream(std::move(*socket),
                                                                      std::move(authenticator), pid, pool);
  auto checked = co_await std::move(checking);
  // The authenticator's own error is kept in the peer field, with an empty error code.
  if (!checked) co_return std::unexpected(DiscoveryError{DiscoveryErrorKind::Peer, {}, checked.error()});
  co_return std::move(*checked);
}

asio::awaitable<std::expected<Socket, BrowserError>> connect_development_endpoint(
    PeerEndpoint::Automatic endpoint, DiscoveryRoots roots, asio::thread_pool& pool,
    std::chrono::steady_clock::duration limit) {
  // Development discovery works in the directory that holds the socket path; a path without a
  // parent fails before any blocking work starts.
  const auto root = parent_path(endpoint.socket);
  if (!root) co_return std::unexpected(BrowserError::Unavailable);
  std::optional<Identifier16> profile;
  if (endpoint.profile) {
    // A profile text that does not decode as an identifier also fails here, before any file-system
    // access.
    profile = decode_identifier(*endpoint.profile);
    if (!profile) co_return std::unexpected(BrowserError::Unavailable);
  }

  using Found = std::expected<UniqueFd, development_discovery::Error>;
  auto finding =
      async::run_blocking<Found>(pool, limit, [root = *root, profile, roots = std::move(roots)]() -> Found {
        if (profile) return development_discovery::connect_automatic(root, profile, roots);
        return development_discovery::connect_compatibility(root, roots);
      });
  auto found = co_await std::move(finding);
  // A time-out or any other failure of the search task is simply Unavailable.
  if (!found) co_return std::unexpected(BrowserError::Unavailable);
  if (!*found) {
    co_return std::unexpected(found->error() == development_discovery::Error::Ambiguous
                                  ? BrowserError::AmbiguousDevelopmentEndpoint
                                  : BrowserError::Unavailable);
  }

  auto socket = ipc::unix_socket::adopt_stream(co_await asio::this_coro::executor, std::move(**found));
  if (!socket) co_return std::unexpected(BrowserError::Unavailable);
  // The directory is this user's and private, yet the listener must be this
  // user's too: nothing else can be the browser.
  ipc::PeerAuthenticator without_policy;
  // No process id is passed, so only the same-user rule applies.
  auto checking = ipc::unix_socket::connect_authenticated_unix_stream(
      std::move(*socket), std::move(without_policy), std::nullopt, pool);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(BrowserError::Unavailable);
  co_return std::move(*checked);
}

asio::awaitable<std::expected<Socket, BrowserError>> connect_browser_socket(
    std::shared_ptr<const IpcBrowserConfig> config, asio::thread_pool& pool) {
  // An authentication wins over an endpoint; the copies are needed because the shared
  // configuration is const.
  if (config->authentication) {
    BrowserAuthentication authentication = *config->authentication;
    DiscoveryRoots roots = config->roots;
    auto connecting = connect_discovered_peer(std::move(authentication), std::move(roots), pool);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(map_discovery_error(connected.error()));
    co_return std::move(*connected);
  }
  // With neither an authentication nor an endpoint there is nothing to connect to.
  if (!config->endpoint) co_return std::unexpected(BrowserError::Unavailable);
  if (const auto* given = std::get_if<PeerEndpoint::Explicit>(&config->endpoint->form())) {
    std::string path = given->path;
    auto connecting = ipc::unix_socket::connect_unix_peer_development(std::move(path), pool);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(BrowserError::Unavailable);
    co_return std::move(*connected);
  }
  PeerEndpoint::Automatic automatic = std::get<PeerEndpoint::Automatic>(config->endpoint->form());
  DiscoveryRoots roots = config->roots;
  auto connecting = connect_development_endpoint(std::move(automatic), std::move(roots), pool);
  co_return co_await std::move(connecting);
}

}  // namespace tovrin_mcp::browser
