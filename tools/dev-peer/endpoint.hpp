#pragma once

// The development endpoint the browser client finds without being told:
// "socket" in the directory "tovrin-mcp-dev-peer-<euid>" of the temporary
// directory. The client accepts it only when the directory is ours with
// mode 0700 and the socket ours with mode 0600 and a single link.

#include <expected>
#include <string>

namespace tovrin_mcp::dev_peer {

// Why the development endpoint cannot be used.
struct EndpointError {
  std::string message;
  bool taken = false;  // another peer listens there
};

// Makes sure "<temp_dir>/tovrin-mcp-dev-peer-<euid>" exists as our own
// directory with mode 0700 (creating it when absent, refusing one that is
// not a directory, is a symbolic link, belongs to someone else or has other
// modes) and that nothing but a stale socket sits at its "socket" (a socket
// nobody listens on is removed; a live one, or any other file, is refused).
// Returns the socket path to listen on, or why it cannot be used.
[[nodiscard]] std::expected<std::string, EndpointError> prepare_development_endpoint(
    const std::string& temp_dir = "/tmp");

// Gives the socket file the mode the client requires (0600).
[[nodiscard]] std::expected<void, std::string> seal_development_socket(const std::string& socket_path);

}  // namespace tovrin_mcp::dev_peer
