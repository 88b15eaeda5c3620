#include "tool/wait.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "boundary/page_generation.hpp"
#include "tool/page_access.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool {

namespace {

using broker::BrokerError;

constexpr std::uint32_t kDefaultTimeoutMs = 2000;
constexpr std::uint32_t kMaxTimeoutMs = 30000;

}  // namespace

std::uint32_t wait_timeout_ms(std::optional<double> timeout) {
  if (!timeout) return kDefaultTimeoutMs;
  const double rounded = std::round(*timeout);
  if (!(rounded >= 1)) return 1;
  if (rounded > kMaxTimeoutMs) return kMaxTimeoutMs;
  return static_cast<std::uint32_t>(rounded);
}

asio::awaitable<ToolOutcome> wait_tool(const TovrinMcpService& service, canonical_wait::Args args,
                                       const browser::CallContext& ctx) {
  const std::uint32_t timeout_ms = wait_timeout_ms(args.timeout);
  auto target_condition = wait_target(args.wait_for, args.value);
  if (!target_condition) co_return std::unexpected(target_condition.error());
  const WaitTarget condition = std::move(*target_condition);
  const boundary::PageId page = args.page;
  auto& tools = service.tool_context();
  auto& broker = *service.broker();

  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());

  auto targeting = boundary::page_generation(broker, tools, ctx, page);
  auto target = co_await std::move(targeting);
  if (!target) co_return tool_failure(target.error());
  const domain::TabRef tab = target->tab;
  std::uint32_t sent = target->generation;

  auto outcome =
      co_await broker.wait_agent_page(ctx, tools.client_id(), tools.session(), tab, sent, condition.condition,
                                      timeout_ms, condition.time_ms, condition.text);
  if (!outcome && outcome.error() == BrokerError::DocumentChanged) {
    auto recovering = boundary::recover_page_generation(broker, tools, ctx, page, tab);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return tool_failure(recovered.error());
    sent = *recovered;
    outcome =
        co_await broker.wait_agent_page(ctx, tools.client_id(), tools.session(), tab, sent,
                                        condition.condition, timeout_ms, condition.time_ms, condition.text);
  }
  if (!outcome) co_return tool_failure(outcome.error());

  co_await record_reported_generation(tools, page, tab, sent, outcome->generation);
  std::string text = outcome->satisfied ? "matched (" + std::string(to_word(condition.condition)) + ")"
                                        : "timed out after " + std::to_string(timeout_ms) + "ms";
  nlohmann::json structured = nlohmann::json::object();
  structured["matched"] = outcome->satisfied;
  structured["waitedMs"] = outcome->elapsed_ms;
  auto result = canonical_success(boundary::CanonicalOutput{std::move(text), std::move(structured)});
  gate->unlock();
  co_return result;
}

}  // namespace tovrin_mcp::tool
