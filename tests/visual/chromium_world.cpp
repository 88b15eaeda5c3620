/*
 * Builds the server side over the Chromium rig's client once for the suite, and gives visual tests
 * helpers to serve pages, bind them to page ids and read the CDP methods sent. World creates an
 * unrestricted development broker and context, waiting up to 60 seconds, and then the service that
 * tools points into.
 */
#include "visual/chromium_world.hpp"

#include "support/run_sync.hpp"
#include "tool/tool_results.hpp"

namespace tovrin_mcp::visual::test {

World::World() {
  // Without a client nothing is built, and tools stays null.
  if (!client) return;
  broker =
      broker::Broker::with_authorization_policy(client, broker::AuthorizationPolicy::UnrestrictedDevelopment);
  auto development = tovrin_mcp::test::await_on(io, broker->create_unrestricted_development_context(), 60s);
  service = tool::TovrinMcpService::new_unrestricted_development(
      broker, std::make_unique<boundary::ToolContext>(development.client_id, development.session));
  tools = &service->tool_context();
}

World::~World() {
  // Torn down in reverse: tools points into the service, and the service holds the broker.
  tools = nullptr;
  service.reset();
  broker.reset();
}

void VisualChromiumTest::SetUp() {
  ChromiumSuite::SetUp();
  if (HasFatalFailure()) return;
  // Clears the CDP script so that one set by an earlier test does not carry over.
  world().chromium->clear_cdp_script();
}

void VisualChromiumTest::TearDown() {
  if (world().chromium) world().chromium->clear_cdp_script();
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
  auto created = run(world().client->create_tab_with_options({}, site().url(path), 0));
  if (!created) {
    ADD_FAILURE() << "cannot open " << path << ": " << created.error();
    // Returns 0 after a non-fatal failure, so callers check for 0.
    return 0;
  }
  auto session = run(world().tools->compatibility());
  auto page = session->registry().upsert(created->tab);
  if (!page) {
    ADD_FAILURE() << "cannot bind a page id";
    return 0;
  }
  // Records the tab's generation against the new page id.
  session->registry().update_generation(*page, created->generation);
  return *page;
}

std::vector<std::string> VisualChromiumTest::commands() {
  auto log = world().chromium->cdp_log();
  world().chromium->clear_cdp_log();
  return log;
}

}  // namespace tovrin_mcp::visual::test
