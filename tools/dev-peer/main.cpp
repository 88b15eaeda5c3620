// tovrin-dev-peer: plays the browser's side of protocol v7 on a Unix-domain
// socket, for development and tests without the browser.
//
//   tovrin-dev-peer --socket PATH [--max-concurrent N] [--pairing approve|pending|reject]
//                   [--profile-binding HEX64]
//
// Operations 1, 2 and 3 answer with their request's metadata and body.

#include "dev_peer.hpp"

#include "domain/encoding.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using tovrin_mcp::dev_peer::Config;
using tovrin_mcp::dev_peer::DevPeer;
using tovrin_mcp::dev_peer::Pairing;
using tovrin_mcp::dev_peer::Reply;
using tovrin_mcp::dev_peer::Request;

int usage(const char* why) {
  std::fprintf(stderr,
               "Error: %s\nusage: tovrin-dev-peer --socket PATH [--max-concurrent N] "
               "[--pairing approve|pending|reject] [--profile-binding HEX64]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  config.record_frames = false;
  std::string socket_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("missing value");
    const std::string value = argv[++i];
    if (arg == "--socket") {
      socket_path = value;
    } else if (arg == "--max-concurrent") {
      const long n = std::strtol(value.c_str(), nullptr, 10);
      if (n < 1 || n > 32) return usage("--max-concurrent must be 1..32");
      config.max_concurrent_requests = static_cast<std::uint16_t>(n);
    } else if (arg == "--pairing") {
      if (value == "approve") {
        config.pairing = Pairing::Approve;
      } else if (value == "pending") {
        config.pairing = Pairing::Pending;
      } else if (value == "reject") {
        config.pairing = Pairing::Reject;
      } else {
        return usage("--pairing must be approve, pending or reject");
      }
    } else if (arg == "--profile-binding") {
      const auto bytes = tovrin_mcp::domain::from_hex(value);
      if (!bytes || bytes->size() != 32) return usage("--profile-binding must be 64 hexadecimal digits");
      std::copy(bytes->begin(), bytes->end(), config.profile_binding.begin());
    } else {
      return usage("unknown argument");
    }
  }
  if (socket_path.empty()) return usage("--socket is required");

  DevPeer peer(config);
  for (const std::uint16_t operation : std::array<std::uint16_t, 3>{1, 2, 3}) {
    peer.on(operation, [](const Request& request) {
      return request.body.empty() ? Reply::terminal(request.metadata)
                                  : Reply::streamed_body(request.metadata, request.body);
    });
  }
  if (const auto ec = peer.listen(socket_path)) {
    std::fprintf(stderr, "Error: cannot listen on %s: %s\n", socket_path.c_str(), ec.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "tovrin-dev-peer listening on %s\n", socket_path.c_str());
  peer.run_forever();
}
