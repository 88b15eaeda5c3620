/*
 * Bridges a script's host calls to the tool layer: running another canonical tool, finding the
 * page id for a tab, evaluating code in a page, and sending raw CDP, either prepared or addressed
 * by page id. Each function awaits a registry lock or a boundary call and turns any failure into a
 * plain string error for the script. Page-addressed CDP resolves the page to a tab under one lock,
 * releases it for the browser round trip, then locks again to store the answer's generation.
 */
#include "tool/script_pages.hpp"

#include <utility>
#include <variant>

#include "boundary/page_generation.hpp"
#include "browser/wire/cdp.hpp"
#include "script/host/cdp.hpp"
#include "script/host_call.hpp"
#include "tool/evaluate.hpp"
#include "tool/router.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::tool {

// Declared in run_tool.cpp.
extern const ToolSpec kRunTool;

namespace {

using nlohmann::json;

// Returned when the registry has no tab for the given page id.
constexpr std::string_view kStalePage = "page id is stale or unknown; call tabs list and use a current page id";

// Lets the coroutines below `co_return` a string failure from a string_view without repeating the
// conversion.
std::unexpected<std::string> failed(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

// Resource-limit failures become the script scope-limit marker so the script layer can tell them
// apart; every other kind gets the ordinary tool failure message.
std::string raw_cdp_failure(broker::BrokerError kind) {
  if (kind == broker::BrokerError::ResourceLimit) return script::kScopeLimitMarker;
  return std::string(tool_failure_message(kind));
}

asio::awaitable<std::expected<script::ToolReply, std::string>> script_run_tool(const TovrinMcpService& service,
                                                                               const script::HostCallContext& ctx,
                                                                               std::string name, json args) {
  const ToolSpec* spec = lookup_canonical_tool(name);
  if (spec == nullptr) co_return std::unexpected("unknown canonical tool: " + name);
  // Compared by address against the run tool's spec, so a script cannot start a nested run of
  // itself.
  if (spec == &kRunTool) co_return failed("browser.run cannot call itself");
  auto running = dispatch(service, *spec, ToolArguments{std::move(args), {}}, ctx.call);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(std::move(outcome.error().message));
  script::ToolReply reply;
  reply.is_error = outcome->is_error.value_or(false);
  // Only the first text item becomes the reply text; later text items are dropped, and with none
  // the text stays default.
  for (auto& item : outcome->content) {
    if (auto* text = std::get_if<mcp::TextContent>(&item)) {
      reply.text = std::move(text->text);
      break;
    }
  }
  // Structured content is taken out of the outcome and travels separately from the text.
  reply.structured = mcp::take_structured(*outcome);
  co_return reply;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> script_page_for_tab(
    const TovrinMcpService& service, const script::HostCallContext& ctx, domain::TabRef tab) {
  auto locking = service.tool_context().compatibility(ctx.call);
  auto session = co_await std::move(locking);
  if (!session) co_return failed(tool_failure_message(session.error()));
  const auto page = (*session)->registry().page_for(tab);
  // An unknown tab is an empty optional, not an error, so the script can tell "no page" from a
  // lock failure.
  if (!page) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>(*page);
}

asio::awaitable<script::HostOutcome> script_evaluate_page(const TovrinMcpService& service,
                                                          const script::HostCallContext& ctx, std::uint32_t page,
                                                          std::string code, std::uint32_t timeout_ms) {
  auto evaluating = boundary::canonical_evaluate(*service.broker(), service.tool_context(), ctx.call, page,
                                                 std::move(code), timeout_ms);
  auto answer = co_await std::move(evaluating);
  if (!answer) co_return failed(evaluate_failure_message(answer.error()));
  auto& outcome = answer->outcome;
  // A returned value, a thrown exception and an unserializable result are each mapped; any other
  // outcome yields an empty HostValue.
  if (auto* value = std::get_if<browser::EvaluateValue>(&outcome)) co_return std::move(value->value);
  if (auto* thrown = std::get_if<browser::EvaluateException>(&outcome)) {
    co_return std::unexpected(std::move(thrown->message));
  }
  if (std::holds_alternative<browser::EvaluateUnserializable>(outcome)) {
    co_return failed(
        "evaluate result could not be serialized; return plain JSON data (no NaN, Infinity, -0, cycles, or "
        "class instances)");
  }
  co_return script::HostValue();
}

asio::awaitable<script::HostOutcome> script_send_cdp(const TovrinMcpService& service,
                                                     const script::HostCallContext& ctx,
                                                     browser::CdpRequest request) {
  auto sending = boundary::raw_cdp(*service.broker(), service.tool_context(), ctx.call, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(raw_cdp_failure(answer.error()));
  co_return script::host::cdp_result(std::move(answer->result));
}

asio::awaitable<script::HostOutcome> script_send_cdp_for_page(const TovrinMcpService& service,
                                                              const script::HostCallContext& ctx,
                                                              std::uint32_t page, std::string method,
                                                              std::string params_json) {
  std::optional<domain::TabRef> tab;
  {
    // The braces scope the session lock so it is released before the CDP request is awaited.
    auto locking = service.tool_context().compatibility(ctx.call);
    auto session = co_await std::move(locking);
    if (!session) co_return failed(tool_failure_message(session.error()));
    tab = (*session)->registry().resolve(page);
  }
  // Resolution runs before any request is built, so a stale page id never reaches the browser.
  if (!tab) co_return failed(kStalePage);
  // The request carries the run id and the resolved tab; an empty result means the method or
  // params JSON were rejected.
  auto request = browser::cdp::cdp_json_for_page(ctx.run_id, *tab, std::move(method), params_json);
  if (!request) co_return failed(script::host::kInvalidCdpArguments);
  auto sending = boundary::raw_cdp(*service.broker(), service.tool_context(), ctx.call, std::move(*request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(raw_cdp_failure(answer.error()));
  {
    // What the browser answered is recorded whatever happens to the call.
    auto locking = service.tool_context().compatibility();
    auto session = co_await std::move(locking);
    // The generation is stored under the caller's page id, the same id that was resolved above.
    session->registry().update_generation(page, answer->generation);
  }
  co_return script::host::cdp_result(std::move(answer->result));
}

}  // namespace tovrin_mcp::tool
