// tovrin-dev-peer: plays the browser's side of protocol v7 on a Unix-domain
// socket, for development and tests without the browser. An in-memory
// browser (tabs, pages, history, bookmarks, settings and the rest) built
// from a JSON fixture answers every operation of its catalog. With
// --chromium a headless Chromium answers the tab, page and raw-CDP
// operations instead, on real pages.
//
//   tovrin-dev-peer (--socket PATH | --dev-endpoint) [--fixture PATH] [--ready-fd N]
//                   [--max-concurrent N] [--pairing approve|pending|reject]
//                   [--profile-binding HEX64] [--chromium[=PATH]]
//
// --dev-endpoint listens where the server looks when it is given no socket:
// "/tmp/tovrin-mcp-dev-peer-<euid>/socket". --ready-fd writes "ready\n" to
// that descriptor once the socket listens, then closes it. Nothing is
// written to standard output. The exit status is 3 when another peer already
// listens on the development endpoint.

#include "chromium/browser.hpp"
#include "dev_peer.hpp"
#include "endpoint.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"

#include "domain/encoding.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using tovrin_mcp::dev_peer::Config;
using tovrin_mcp::dev_peer::DevPeer;
using tovrin_mcp::dev_peer::Pairing;
namespace model = tovrin_mcp::dev_peer::model;

// The exit status when another peer already listens on the development
// endpoint (scripts/serve then uses that one).
constexpr int kEndpointTaken = 3;

int usage(const char* why) {
  std::fprintf(
      stderr,
      "Error: %s\nusage: tovrin-dev-peer (--socket PATH | --dev-endpoint) [--fixture PATH] "
      "[--ready-fd N] [--max-concurrent N] [--pairing approve|pending|reject] [--profile-binding HEX64] "
      "[--chromium[=PATH]]\n",
      why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A Chromium that is gone shows as a failed write on its pipe, never as a
  // signal that ends the stand-in without a word.
  ::signal(SIGPIPE, SIG_IGN);
  Config config;
  config.record_frames = false;
  std::string socket_path;
  bool dev_endpoint = false;
  std::string fixture_path = TOVRIN_DEV_PEER_DEFAULT_FIXTURE;
  int ready_fd = -1;
  std::optional<std::string> chromium;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dev-endpoint") {
      dev_endpoint = true;
      continue;
    }
    if (arg == "--chromium" || arg.starts_with("--chromium=")) {
      chromium = arg == "--chromium" ? std::string() : std::string(arg.substr(11));
      if (arg != "--chromium" && chromium->empty()) return usage("--chromium= needs a path");
      continue;
    }
    if (i + 1 >= argc) return usage("missing value");
    const std::string value = argv[++i];
    if (arg == "--socket") {
      socket_path = value;
    } else if (arg == "--fixture") {
      fixture_path = value;
    } else if (arg == "--ready-fd") {
      char* end = nullptr;
      const long fd = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || fd < 0 || fd > 65535)
        return usage("--ready-fd must be a descriptor");
      ready_fd = static_cast<int>(fd);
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
  if (socket_path.empty() == !dev_endpoint) return usage("give exactly one of --socket and --dev-endpoint");

  auto state = model::load_fixture_file(fixture_path);
  if (!state) {
    std::fprintf(stderr, "Error: fixture %s\n", state.error().c_str());
    return 1;
  }
  if (dev_endpoint) {
    auto prepared = tovrin_mcp::dev_peer::prepare_development_endpoint();
    if (!prepared) {
      std::fprintf(stderr, "Error: %s\n", prepared.error().message.c_str());
      return prepared.error().taken ? kEndpointTaken : 1;
    }
    socket_path = *prepared;
  }

  // Stop signals are taken by this thread alone (sigwait below), so that
  // Chromium and its profile go on the way out.
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  if (chromium) pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  model::BrowserModel browser(std::move(*state));
  std::unique_ptr<tovrin_mcp::dev_peer::chromium::ChromiumBrowser> engine;
  static std::atomic<bool> engine_lost{false};
  if (chromium) {
    auto started = tovrin_mcp::dev_peer::chromium::ChromiumBrowser::start(*chromium, browser);
    if (!started) {
      std::fprintf(stderr, "Error: %s\n", started.error().c_str());
      return 1;
    }
    engine = std::move(*started);
    std::fprintf(stderr, "tovrin-dev-peer: Chromium %d with the profile %s\n", static_cast<int>(engine->chromium_pid()),
                 engine->profile_dir().c_str());
    engine->on_exit([] {
      engine_lost = true;
      ::kill(::getpid(), SIGTERM);
    });
  }
  config.catalog = browser.offered_catalog();
  DevPeer peer(config);
  browser.install(peer);
  if (engine) engine->install(peer);
  // The socket is born with mode 0600 so that it is never open to others.
  const mode_t previous = ::umask(0177);
  // The development endpoint was checked and cleared above: a socket there
  // now is another peer's, which is never replaced.
  const auto ec = peer.listen(socket_path, !dev_endpoint);
  ::umask(previous);
  if (ec) {
    std::fprintf(stderr, "Error: cannot listen on %s: %s\n", socket_path.c_str(), ec.message().c_str());
    // Another peer took the development endpoint since it was checked (while
    // Chromium started, say).
    return dev_endpoint && ec == std::errc::address_in_use ? kEndpointTaken : 1;
  }
  if (dev_endpoint) {
    if (auto sealed = tovrin_mcp::dev_peer::seal_development_socket(socket_path); !sealed) {
      std::fprintf(stderr, "Error: %s\n", sealed.error().c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "tovrin-dev-peer listening on %s\n", socket_path.c_str());
  if (ready_fd >= 0) {
    static constexpr char kReady[] = "ready\n";
    [[maybe_unused]] const auto written = ::write(ready_fd, kReady, sizeof(kReady) - 1);
    ::close(ready_fd);
  }
  if (!engine) peer.run_forever();
  int signal = 0;
  sigwait(&stops, &signal);
  if (engine_lost) {
    std::fprintf(stderr, "Error: Chromium exited\n");
    return 1;
  }
  return 0;
}
