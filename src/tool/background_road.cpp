/*
 * Adapts the service's visual tooling to the background::CdpRoad interface that background jobs
 * call. Each road method builds a visual context from the held service and the road's own call
 * context, then forwards to the matching visual function. Failures come back as the unexpected
 * side of the result unchanged. Successes are unwrapped: raw gives the command's result field, and
 * capture gives the image bytes as a string. background_road hands the road out as a shared
 * pointer, so a job can keep it for as long as it runs.
 */
#include "tool/background_road.hpp"

#include <utility>

#include "tool/screenshot.hpp"
#include "visual/capture.hpp"
#include "visual/persistent_scope.hpp"
#include "visual/raw.hpp"

namespace tovrin_mcp::tool {

namespace {

using nlohmann::json;

class ServiceCdpRoad final : public background::CdpRoad {
 public:
  explicit ServiceCdpRoad(TovrinMcpService service) : service_(std::move(service)) {}

  // Sends one CDP command in `scope` and returns only the `result` field of the reply; an error
  // text passes through as is.
  asio::awaitable<background::CdpOutcome> raw(domain::Bytes16 scope, browser::CdpTarget target, std::string method,
                                              json params) override {
    const visual::VisualContext ctx = visual_context(service_, call_);
    auto sending = visual::raw(ctx, scope, std::move(target), method, std::move(params));
    auto sent = co_await std::move(sending);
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

  std::optional<std::size_t> open_request_limit() const override { return service_.broker()->open_request_limit(); }

  // Captures through the session target, with std::nullopt and 0 for the two capture_region
  // arguments this road does not fill; the viewport is read from the same layout metrics that are
  // passed along, and `full_page` is the only option set.
  asio::awaitable<std::expected<std::string, std::string>> capture(domain::Bytes16 scope, domain::Bytes16 session,
                                                                   json layout_metrics, bool full_page) override {
    const visual::VisualContext ctx = visual_context(service_, call_);
    visual::CaptureOptions options;
    options.full_page = full_page;
    const visual::Rect viewport = visual::viewport_of(layout_metrics);
    const browser::CdpTarget target = browser::cdp_target::Session{session};
    auto capturing = visual::capture_region(ctx, std::nullopt, scope, target, options, layout_metrics, viewport, 0);
    auto captured = co_await std::move(capturing);
    if (!captured) co_return std::unexpected(std::move(captured.error()));
    // Copies the captured bytes into a std::string, one char per byte.
    co_return std::string(captured->bytes.begin(), captured->bytes.end());
  }

 private:
  const TovrinMcpService service_;
  // Default-built and never changed, so every call made through this road shares one context that
  // is not tied to any tool call.
  const browser::CallContext call_{};
};

}  // namespace

std::shared_ptr<background::CdpRoad> background_road(TovrinMcpService service) {
  return std::make_shared<ServiceCdpRoad>(std::move(service));
}

}  // namespace tovrin_mcp::tool
