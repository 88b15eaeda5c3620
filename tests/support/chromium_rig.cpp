#include "support/chromium_rig.hpp"

#include <chrono>
#include <cstdlib>

#include "chromium/in_process.hpp"

namespace tovrin_mcp::test {

namespace {

ipc::v7::PairingSeed seed() {
  ipc::v7::PairingSeed out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

}  // namespace

ChromiumRig::ChromiumRig() {
  const char* program = std::getenv("TOVRIN_CHROMIUM");
  const std::string socket = dir.path("peer.sock");
  auto started = dev_peer::chromium::start_in_process(program != nullptr ? program : "", socket);
  if (!started) {
    failure = std::move(started.error());
    return;
  }
  model = std::move(started->model);
  chromium = std::move(started->chromium);
  peer = std::move(started->peer);
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  auto config =
      browser::IpcBrowserConfig::unrestricted_development(browser::PeerEndpoint::explicit_path(socket), seed());
  // The stand-in is told each operation's own deadline, but the client waits
  // for its answer as long as the tests do: Chromium sharing a loaded machine
  // can take longer than an operation's deadline (a held navigation past
  // 30 s), and only a test's own bound should end a wait for an answer that
  // is on its way.
  config.timing.deadline_margin = std::chrono::minutes(4);
  client = browser::IpcBrowser::with_runtime(std::move(config), io.get_executor(), pool);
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
