/*
 * Implements the wait tool, which asks the browser to wait for a time, a text or a selector on a
 * page. wait_timeout_ms clamps the overall timeout, and wait_target checks the condition.
 * wait_tool then holds the publication gate while it resolves the page's tab and generation and
 * calls the broker. After a DocumentChanged reply it recovers the generation and retries once,
 * then records the reported generation and returns the matched flag and elapsed time.
 */
#include "tool/wait.hpp"

#include <array>
#include <cmath>
#include <expected>
#include <string>
#include <utility>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "boundary/page_generation.hpp"
#include "tool/page_access.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool {

namespace {

using broker::BrokerError;

// These bound the overall wait timeout; the pause of a time wait is set separately by wait_target.
constexpr std::uint32_t kDefaultTimeoutMs = 2000;
constexpr std::uint32_t kMaxTimeoutMs = 30000;

}  // namespace

// Examples: no timeout gives 2000; 0.4 rounds to 0 and gives 1; 0.5 rounds away from zero to 1;
// 45000 gives 30000; 1500.6 gives 1501. NaN also gives 1, because the negated comparison treats it
// as not at least 1.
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
  // A bad `for` word or value is returned as the JSON-RPC error from wait_target, not as a tool
  // failure.
  if (!target_condition) co_return std::unexpected(target_condition.error());
  const WaitTarget condition = std::move(*target_condition);
  const boundary::PageId page = args.page;
  auto& tools = service.tool_context();
  auto& broker = *service.broker();

  // The gate is held across the whole wait and is released only after the result is built.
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
  // Retries only once, and only for DocumentChanged; any failure of the second call is returned as
  // it is.
  if (!outcome && outcome.error() == BrokerError::DocumentChanged) {
    auto recovering = boundary::recover_page_generation(broker, tools, ctx, page, tab);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return tool_failure(recovered.error());
    // `sent` is updated so the generation recorded below is compared with the one actually sent.
    sent = *recovered;
    outcome =
        co_await broker.wait_agent_page(ctx, tools.client_id(), tools.session(), tab, sent,
                                        condition.condition, timeout_ms, condition.time_ms, condition.text);
  }
  if (!outcome) co_return tool_failure(outcome.error());

  co_await record_reported_generation(tools, page, tab, sent, outcome->generation);
  // For example, "matched (text)", or "timed out after 2000ms" with the requested timeout;
  // waitedMs carries the broker's measured time.
  std::string text = outcome->satisfied ? "matched (" + std::string(to_word(condition.condition)) + ")"
                                        : "timed out after " + std::to_string(timeout_ms) + "ms";
  nlohmann::json structured = nlohmann::json::object();
  structured["matched"] = outcome->satisfied;
  structured["waitedMs"] = outcome->elapsed_ms;
  auto result = canonical_success(boundary::CanonicalOutput{std::move(text), std::move(structured)});
  gate->unlock();
  co_return result;
}

namespace {

using WaitArgs = canonical_wait::Args;

// The dash before "for" is an em dash (U+2014).
constexpr std::string_view kWaitDescription =
    "Pause before continuing. Prefer acting directly and reading the diff; use wait only when there is no "
    "reliable "
    "UI signal yet. for=\"time\" (default) pauses for value ms; \"text\" waits for a substring to appear; "
    "\"selector\" waits for a CSS selector to match. value is optional \u2014 for \"time\" it defaults to "
    "2000ms, so "
    "calling wait with just a page pauses ~2s.";

// `value` is read as any JSON and checked only by wait_target. The allowed `for` words are taken
// from kWaitConditions in that table's order.
constexpr std::array<FieldRule<WaitArgs>, 4> kWaitFields{{
    {"page", Presence::Required, &assign_field<&WaitArgs::page, &read_u32>, {.type = SchemaType::U32}},
    {"for",
     Presence::Defaulted,
     &assign_field<&WaitArgs::wait_for, &read_string>,
     {.type = SchemaType::Words, .words = kWordsOf<kWaitConditions>}},
    {"value",
     Presence::Optional,
     &assign_field<&WaitArgs::value, &read_any>,
     {.type = SchemaType::TextOrDouble}},
    {"timeout",
     Presence::Optional,
     &assign_field<&WaitArgs::timeout, &read_number>,
     {.type = SchemaType::Double}},
}};

}  // namespace

std::expected<WaitArgs, ArgsRefusal> WaitArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kWaitFields);
}

// The tool is marked read-only in its hints.
extern constinit const ToolSpec kWaitTool{
    .name = "wait",
    .description = kWaitDescription,
    .input_schema_fn = [] { return record_schema(kWaitFields, {}); },
    .hints = kReadOnly,
    .body = &read_then_run<canonical_wait::Args, &wait_tool>,
};

}  // namespace tovrin_mcp::tool
