#include "visual/raw.hpp"

#include <utility>
#include <variant>

#include "boundary/page_generation.hpp"

namespace tovrin_mcp::visual {

namespace {

asio::awaitable<VisualResult<RawSuccess>> raw_steps(const VisualContext& ctx, browser::CdpRequest request) {
  auto outcome = co_await boundary::raw_cdp(ctx.broker, ctx.tools, ctx.call, std::move(request));
  if (!outcome) co_return std::unexpected(std::string(ctx.failure_text(outcome.error())));
  if (auto* error = std::get_if<browser::CdpProtocolError>(&outcome->result)) {
    co_return std::unexpected("CDP error: " + error->message);
  }
  auto& value = std::get<browser::CdpCommandResult>(outcome->result).value;
  co_return RawSuccess{std::move(value), outcome->generation};
}

}  // namespace

// A plain function: g++ 12 miscompiles class-type temporaries handed straight
// to a coroutine inside a co_await, so the arguments are moved, named, into
// the coroutine that does the work.
asio::awaitable<VisualResult<RawSuccess>> raw(const VisualContext& ctx, domain::Bytes16 scope,
                                              browser::CdpTarget target, std::string_view method,
                                              nlohmann::json params) {
  browser::CdpRequest request{std::string(method), std::move(target), std::move(params), scope};
  return raw_steps(ctx, std::move(request));
}

asio::awaitable<void> close_scope(const VisualContext& ctx, domain::Bytes16 scope) {
  browser::CdpRequest request{std::string{}, browser::cdp_target::CloseScope{}, nullptr, scope};
  (void)co_await boundary::raw_cdp(ctx.broker, ctx.tools, ctx.call, std::move(request));
}

}  // namespace tovrin_mcp::visual
