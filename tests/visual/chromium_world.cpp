#include "visual/chromium_world.hpp"

#include <cstdlib>

#include "model/fixture.hpp"
#include "support/run_sync.hpp"
#include "tool/tool_results.hpp"

namespace tovrin_mcp::visual::test {

namespace {

ipc::v7::PairingSeed seed() {
  ipc::v7::PairingSeed out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

}  // namespace

World* VisualChromiumTest::world_ = nullptr;

World::World() {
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
  client = browser::IpcBrowser::with_runtime(browser::IpcBrowserConfig::unrestricted_development(
                                                 browser::PeerEndpoint::explicit_path(socket), seed()),
                                             io.get_executor(), pool);
  broker =
      broker::Broker::with_authorization_policy(client, broker::AuthorizationPolicy::UnrestrictedDevelopment);
  auto development = tovrin_mcp::test::await_on(io, broker->create_unrestricted_development_context(), 60s);
  service = tool::TovrinMcpService::new_unrestricted_development(
      broker, std::make_unique<boundary::ToolContext>(development.client_id, development.session));
  tools = &service->tool_context();
}

World::~World() {
  tools = nullptr;
  service.reset();
  broker.reset();
  client.reset();
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  pool.join();
  peer.reset();
  chromium.reset();
}

void VisualChromiumTest::SetUpTestSuite() {
  if (world_ == nullptr) world_ = new World();
}

void VisualChromiumTest::TearDownTestSuite() {
  delete world_;
  world_ = nullptr;
}

void VisualChromiumTest::SetUp() {
  ASSERT_TRUE(world_->chromium) << "the stand-in could not start Chromium: " << world_->failure;
  world_->chromium->clear_cdp_script();
}

void VisualChromiumTest::TearDown() {
  if (world_->chromium) world_->chromium->clear_cdp_script();
}

std::string_view VisualChromiumTest::failure_text(broker::BrokerError error) {
  return tool::tool_failure_message(error);
}

std::uint32_t VisualChromiumTest::open_page(const std::string& path, const std::string& html) {
  site().route(path, [html](const tovrin_mcp::test::TestSite::Request&) {
    tovrin_mcp::test::TestSite::Response response;
    response.body = html;
    return response;
  });
  auto created = run(world_->client->create_tab_with_options({}, site().url(path), 0));
  if (!created) {
    ADD_FAILURE() << "cannot open " << path << ": " << created.error();
    return 0;
  }
  auto session = run(world_->tools->compatibility());
  auto page = session->registry().upsert(created->tab);
  if (!page) {
    ADD_FAILURE() << "cannot bind a page id";
    return 0;
  }
  session->registry().update_generation(*page, created->generation);
  return *page;
}

std::vector<std::string> VisualChromiumTest::commands() {
  auto log = world_->chromium->cdp_log();
  world_->chromium->clear_cdp_log();
  return log;
}

}  // namespace tovrin_mcp::visual::test
