#include "support/chromium_rig.hpp"

#include <cstdlib>

#include "model/fixture.hpp"

namespace tovrin_mcp::test {

namespace {

ipc::v7::PairingSeed seed() {
  ipc::v7::PairingSeed out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

}  // namespace

ChromiumRig::ChromiumRig() {
  auto state = dev_peer::model::load_fixture("{}");
  model = std::make_unique<dev_peer::model::BrowserModel>(std::move(*state));
  const char* program = std::getenv("TOVRIN_CHROMIUM");
  auto started = dev_peer::chromium::ChromiumBrowser::start(program != nullptr ? program : "", *model);
  if (!started) {
    failure = started.error();
    return;
  }
  chromium = std::move(*started);
  dev_peer::Config config;
  config.catalog = dev_peer::model::BrowserModel::catalog();
  config.record_frames = false;
  peer = std::make_unique<dev_peer::DevPeer>(config);
  model->install(*peer);
  chromium->install(*peer);
  const std::string socket = dir.path("peer.sock");
  if (const auto error = peer->listen(socket)) {
    failure = "listen: " + error.message();
    return;
  }
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  client = browser::IpcBrowser::with_runtime(
      browser::IpcBrowserConfig::unrestricted_development(browser::PeerEndpoint::explicit_path(socket), seed()),
      io.get_executor(), pool);
}

ChromiumRig::~ChromiumRig() {
  client.reset();
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  pool.join();
  peer.reset();
  chromium.reset();
}

::testing::AssertionResult ChromiumRig::started() const {
  if (chromium && client) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the stand-in could not start Chromium: " << failure;
}

}  // namespace tovrin_mcp::test
