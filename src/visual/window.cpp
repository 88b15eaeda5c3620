/*
 * Asks the browser, over the persistent raw-CDP scope, for the window holding a page's target, and
 * refuses a capture only when that window reports the minimized state.
 */
#include "visual/window.hpp"

#include <string>
#include <utility>

#include "visual/persistent_scope.hpp"

namespace tovrin_mcp::visual {

using Json = nlohmann::json;

asio::awaitable<VisualResult<void>> ensure_capturable(const VisualContext& ctx, std::uint32_t page) {
  auto target = co_await visual_target_id(ctx, page);
  // Without a target id the check is skipped and the capture is allowed.
  if (!target) co_return VisualResult<void>{};
  auto scope = co_await persistent_scope(ctx);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  Json params{{"targetId", std::move(*target)}};
  auto window = co_await raw(ctx, *scope, browser::cdp_target::Browser{}, "Browser.getWindowForTarget",
                             std::move(params));
  // A failed call or a reply that is not an object is not an error here, since the check is best
  // effort.
  if (!window || !window->result.is_object()) co_return VisualResult<void>{};
  const auto bounds = window->result.find("bounds");
  if (bounds == window->result.end() || !bounds->is_object()) co_return VisualResult<void>{};
  const auto state = bounds->find("windowState");
  if (state != bounds->end() && state->is_string() && state->get_ref<const std::string&>() == "minimized") {
    co_return std::unexpected(std::string(kMinimizedWindow));
  }
  co_return VisualResult<void>{};
}

}  // namespace tovrin_mcp::visual
