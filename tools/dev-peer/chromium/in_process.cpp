#include "chromium/in_process.hpp"

#include <utility>

#include "model/fixture.hpp"

namespace tovrin_mcp::dev_peer::chromium {

std::expected<InProcess, std::string> start_in_process(const std::string& program, const std::string& socket) {
  InProcess out;
  auto state = model::load_fixture("{}");
  if (!state) return std::unexpected("fixture: " + state.error());
  // The model lives behind a pointer so that the reference ChromiumBrowser keeps to it stays valid
  // when `out` is moved to the caller.
  out.model = std::make_unique<model::BrowserModel>(std::move(*state));
  auto started = ChromiumBrowser::start(program, *out.model);
  if (!started) return std::unexpected(std::move(started.error()));
  out.chromium = std::move(*started);
  Config config;
  config.catalog = model::BrowserModel::catalog();
  config.record_frames = false;
  out.peer = std::make_unique<DevPeer>(config);
  out.model->install(*out.peer);
  out.chromium->install(*out.peer);
  if (const auto error = out.peer->listen(socket)) return std::unexpected("listen: " + error.message());
  return out;
}

}  // namespace tovrin_mcp::dev_peer::chromium
