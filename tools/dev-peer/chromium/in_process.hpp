#pragma once

// The stand-in in Chromium mode inside the calling process: an empty model,
// Chromium attached to it, and a peer serving both on a socket. What the
// tests and benchmarks that drive a real Chromium start.

#include <expected>
#include <memory>
#include <string>

#include "chromium/browser.hpp"
#include "dev_peer.hpp"
#include "model/model.hpp"

namespace tovrin_mcp::dev_peer::chromium {

struct InProcess {
  std::unique_ptr<model::BrowserModel> model;
  std::unique_ptr<ChromiumBrowser> chromium;
  std::unique_ptr<DevPeer> peer;  // declared last, so it goes first
};

// Starts Chromium (`program`, or the "chromium" of PATH when empty) and a
// peer without a frame record listening on `socket`; the text says what did
// not start.
[[nodiscard]] std::expected<InProcess, std::string> start_in_process(const std::string& program,
                                                                     const std::string& socket);

}  // namespace tovrin_mcp::dev_peer::chromium
