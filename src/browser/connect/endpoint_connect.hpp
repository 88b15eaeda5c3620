#pragma once

#include "browser/connect/config.hpp"
#include "browser/connect/development_discovery.hpp"
#include "browser/connect/discovery.hpp"
#include "browser/error.hpp"
#include "ipc/unique_fd.hpp"
#include "ipc/unix_socket.hpp"

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <expected>
#include <memory>

// The half of a browser connect that comes before the protocol handshake:
// find the socket, connect it and check the peer. Each entry point returns a
// connected socket, bound to the calling coroutine's executor, whose peer
// runs as this user and passed every check the configuration asks for.
//
// Blocking work runs on `pool`, which must outlive the calls (and the work a
// time-out leaves behind). Arguments are taken by value; build them as named
// variables before a co_await (see the note on g++ 12 in the project brief).
namespace tovrin_mcp::browser {

// Bound of the discovery scan, of the connect to a discovered or development
// socket, each.
inline constexpr std::chrono::seconds kDiscoveryTimeLimit{10};

// Connects to a resolved run's socket (connect_relative_to_run_dir) within
// `limit`; TimedOut after it, in which case the late socket is closed when the
// connect ends.
[[nodiscard]] asio::awaitable<std::expected<ipc::UniqueFd, DiscoveryError>> connect_via_dedicated_thread(
    ResolvedRun run, asio::thread_pool& pool,
    std::chrono::steady_clock::duration limit = kDiscoveryTimeLimit);

// Production mode: resolves the run on `pool` and connects to it, each within
// `limit`, then checks the peer against the policy and the process id from
// the run's endpoint file within 3 seconds.
[[nodiscard]] asio::awaitable<std::expected<ipc::unix_socket::Socket, DiscoveryError>>
connect_discovered_peer(BrowserAuthentication authentication, DiscoveryRoots roots, asio::thread_pool& pool,
                        std::chrono::steady_clock::duration limit = kDiscoveryTimeLimit);

// The automatic development endpoint: development discovery in the socket
// path's directory on `pool` within `limit`, then the peer check (same user)
// within 3 seconds. AmbiguousDevelopmentEndpoint when more than one socket
// answered; Unavailable for every other failure.
[[nodiscard]] asio::awaitable<std::expected<ipc::unix_socket::Socket, BrowserError>>
connect_development_endpoint(PeerEndpoint::Automatic endpoint, DiscoveryRoots roots, asio::thread_pool& pool,
                             std::chrono::steady_clock::duration limit = kDiscoveryTimeLimit);

// Everything before the handshake for a configuration: discovery with the
// code check when it carries an authentication, otherwise its endpoint (an
// explicit path through connect_unix_peer_development, or the automatic
// development endpoint). Failures as the browser client reports them.
[[nodiscard]] asio::awaitable<std::expected<ipc::unix_socket::Socket, BrowserError>> connect_browser_socket(
    std::shared_ptr<const IpcBrowserConfig> config, asio::thread_pool& pool);

}  // namespace tovrin_mcp::browser
