#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "support/fake_browser.hpp"
#include "support/run_sync.hpp"
#include "tool/service.hpp"

namespace tovrin_mcp::tool::test {

// A service over a real broker, as start-up builds it, with `browser` at the
// other end.
inline TovrinMcpService make_service(std::shared_ptr<browser::BrowserPort> browser,
                                     std::optional<asio::any_io_executor> runtime = std::nullopt) {
  auto broker = broker::Broker::with_authorization_policy(
      std::move(browser), broker::AuthorizationPolicy::UnrestrictedDevelopment);
  auto development = tovrin_mcp::test::run_sync(broker->create_unrestricted_development_context());
  auto tools = std::make_unique<boundary::ToolContext>(development.client_id, development.session);
  return TovrinMcpService::new_unrestricted_development(std::move(broker), std::move(tools),
                                                        std::move(runtime));
}

}  // namespace tovrin_mcp::tool::test
