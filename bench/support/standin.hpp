#pragma once

// The stand-in browser in Chromium mode, in this process, listening on a
// socket of its own, and the pairing seed its clients use: what the
// benchmarks that drive a real Chromium share.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "chromium/browser.hpp"
#include "dev_peer.hpp"
#include "ipc/v7/pairing_signer.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"

namespace tovrin_bench {

struct StandIn {
  // Starts Chromium and listens on "/tmp/{prefix}-{pid}.sock"; aborts when
  // either fails.
  explicit StandIn(const std::string& prefix) {
    namespace dev_peer = tovrin_mcp::dev_peer;
    auto state = dev_peer::model::load_fixture("{}");
    model = std::make_unique<dev_peer::model::BrowserModel>(std::move(*state));
    auto started = dev_peer::chromium::ChromiumBrowser::start("", *model);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::abort();
    }
    chromium = std::move(*started);
    dev_peer::Config config;
    config.catalog = dev_peer::model::BrowserModel::catalog();
    config.record_frames = false;
    peer = std::make_unique<dev_peer::DevPeer>(config);
    model->install(*peer);
    chromium->install(*peer);
    socket = "/tmp/" + prefix + "-" + std::to_string(::getpid()) + ".sock";
    if (peer->listen(socket)) std::abort();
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

  std::unique_ptr<tovrin_mcp::dev_peer::model::BrowserModel> model;
  std::unique_ptr<tovrin_mcp::dev_peer::chromium::ChromiumBrowser> chromium;
  std::unique_ptr<tovrin_mcp::dev_peer::DevPeer> peer;
  std::string socket;
};

}  // namespace tovrin_bench
