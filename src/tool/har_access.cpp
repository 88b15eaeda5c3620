/*
 * Adapts the tool service to the HAR recorder's CDP access. Each raw command, scope close and page
 * lookup builds a visual context from the held service copy and the adapter's own call context,
 * then forwards to the matching visual call.
 */
#include "tool/har_access.hpp"

#include <utility>

#include "tool/screenshot.hpp"
#include "visual/persistent_scope.hpp"
#include "visual/raw.hpp"

namespace tovrin_mcp::tool {

namespace {

using nlohmann::json;

class ServiceCdpAccess final : public har::CdpAccess {
 public:
  explicit ServiceCdpAccess(TovrinMcpService service) : service_(std::move(service)) {}

  asio::awaitable<std::expected<json, std::string>> raw(domain::Bytes16 scope, browser::CdpTarget target,
                                                        std::string method, json params) override {
    // The context is rebuilt on every call from the stored service and the default-constructed
    // call_, which no tool run's cancellation touches.
    const visual::VisualContext ctx = visual_context(service_, call_);
    auto sending = visual::raw(ctx, scope, std::move(target), method, std::move(params));
    auto sent = co_await std::move(sending);
    // Only the command's result is passed back; a failure passes on as its error string.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::move(sent->result);
  }

  asio::awaitable<void> close_scope(domain::Bytes16 scope) override {
    const visual::VisualContext ctx = visual_context(service_, call_);
    co_await visual::close_scope(ctx, scope);
  }

  asio::awaitable<std::expected<domain::TabRef, std::string>> resolve_page(std::uint32_t page) override {
    const visual::VisualContext ctx = visual_context(service_, call_);
    co_return co_await visual::resolve_page(ctx, page);
  }

 private:
  const TovrinMcpService service_;
  const browser::CallContext call_{};
};

}  // namespace

std::shared_ptr<har::CdpAccess> har_access(TovrinMcpService service) {
  return std::make_shared<ServiceCdpAccess>(std::move(service));
}

}  // namespace tovrin_mcp::tool
