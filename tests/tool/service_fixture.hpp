#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "domain/ids.hpp"
#include "mcp/tool_result.hpp"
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

// Tab n: a token ending in n, instance n.
inline domain::TabRef tab(std::uint8_t n) {
  domain::Bytes16 bytes{};
  bytes[0] = 0xcd;
  bytes[15] = n;
  return domain::TabRef{domain::TabToken(bytes), n};
}

// The text of a result that holds one text.
inline std::string text_of(const mcp::ToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  return std::get<mcp::TextContent>(result.content.at(0)).text;
}

// Records the raw CDP requests the broker hands over.
class CdpRecordingBrowser final : public tovrin_mcp::test::FakeBrowser {
 public:
  browser::BrowserTask<browser::CdpSuccess> raw_cdp(const browser::CallContext& ctx,
                                                    browser::CdpRequest request) override {
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return FakeBrowser::raw_cdp(ctx, std::move(request));
  }
  std::vector<browser::CdpRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<browser::CdpRequest> requests_;
};

}  // namespace tovrin_mcp::tool::test
