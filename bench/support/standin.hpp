#pragma once

// The stand-in browser in Chromium mode, in this process, listening on a
// socket of its own, and the pairing seed its clients use: what the
// benchmarks that drive a real Chromium share.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "chromium/in_process.hpp"
#include "ipc/v7/pairing_signer.hpp"

namespace tovrin_bench {

struct StandIn {
  // Starts Chromium and listens on "/tmp/{prefix}-{pid}.sock"; aborts when
  // either fails.
  explicit StandIn(const std::string& prefix)
      : socket("/tmp/" + prefix + "-" + std::to_string(::getpid()) + ".sock") {
    auto started = tovrin_mcp::dev_peer::chromium::start_in_process("", socket);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::abort();
    }
    model = std::move(started->model);
    chromium = std::move(started->chromium);
    peer = std::move(started->peer);
  }
  ~StandIn() {
    peer.reset();
    chromium.reset();
    std::remove(socket.c_str());
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  static tovrin_mcp::ipc::v7::PairingSeed seed() {
    tovrin_mcp::ipc::v7::PairingSeed out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
  }

  std::string socket;
  std::unique_ptr<tovrin_mcp::dev_peer::model::BrowserModel> model;
  std::unique_ptr<tovrin_mcp::dev_peer::chromium::ChromiumBrowser> chromium;
  std::unique_ptr<tovrin_mcp::dev_peer::DevPeer> peer;
};

}  // namespace tovrin_bench
