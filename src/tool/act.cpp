#include "tool/act.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "boundary/act_output.hpp"
#include "boundary/act_parse.hpp"
#include "boundary/page_generation.hpp"
#include "tool/arg_reader.hpp"
#include "tool/page_access.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_schemas.hpp"
#include "tool/tool_table.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool {

namespace {

using broker::BrokerError;

// What an act was sent with.
struct ActTarget {
  domain::TabRef tab;
  std::uint32_t generation = 0;
  browser::SnapshotId snapshot_id{};  // all zero for an act without references
};

// The reference check: the latest snapshot is of this page, at its tab and
// current generation, and issued every reference the act names.
std::expected<ActTarget, BrokerError> check_references(const boundary::PageRegistry& registry,
                                                       boundary::PageId page,
                                                       const std::vector<std::uint32_t>& references) {
  const auto tab = registry.resolve(page);
  const auto generation = registry.generation(page);
  if (!tab || !generation) return std::unexpected(BrokerError::UnknownPage);
  ActTarget target{*tab, *generation, {}};
  if (references.empty()) return target;
  const auto& latest = registry.latest_snapshot();
  if (!latest || latest->page != page || latest->tab != *tab || latest->generation != *generation) {
    return std::unexpected(BrokerError::StaleReference);
  }
  for (const std::uint32_t reference : references) {
    if (reference > latest->reference_count) return std::unexpected(BrokerError::StaleReference);
  }
  target.snapshot_id = latest->snapshot_id;
  return target;
}

// The page still names the tab the act used, at the generation it used, and
// the latest snapshot is the one it used. Never true for an act without
// references: no snapshot has the all-zero identifier.
bool still_current(const boundary::PageRegistry& registry, boundary::PageId page, const ActTarget& sent) {
  const auto& latest = registry.latest_snapshot();
  return registry.resolve(page) == sent.tab && registry.generation(page) == sent.generation && latest &&
         latest->page == page && latest->tab == sent.tab && latest->generation == sent.generation &&
         latest->snapshot_id == sent.snapshot_id;
}

// Records what a failed act tells about the page and gives the failure the
// agent reads.
BrokerError settle_failure(boundary::PageRegistry& registry, boundary::PageId page, const ActTarget& sent,
                           BrokerError error) {
  if (is_broker_own(error)) return error;
  const bool current = still_current(registry, page, sent);
  switch (error) {
    case BrokerError::TransportOutcomeUnknown:
    case BrokerError::DocumentChanged:
      if (current) registry.mark_generation_unknown(page);
      return error;
    case BrokerError::StaleReference:
      if (current) registry.clear_latest_snapshot();
      return error;
    case BrokerError::AuthorizationDenied:
      if (current) registry.mark_generation_unknown(page);
      return BrokerError::UnknownPage;
    default:
      return error;
  }
}

// The failure of field `failed` (counted from 1) of a fill of `total`
// fields: the fields before it were filled, and the agent must know that
// before it fills again.
mcp::ToolResult fill_failure(BrokerError error, std::size_t failed, std::size_t total) {
  if (failed <= 1) return tool_failure(error);
  const std::size_t completed = failed - 1;
  std::string text(tool_failure_message(error));
  text += " (" + std::to_string(completed) + " of " + std::to_string(total) +
          " fill fields were completed before the failure)";
  mcp::ToolResult result = failure_message_owned(std::move(text));
  nlohmann::json structured = nlohmann::json::object();
  structured["fieldsCompleted"] = completed;
  result.structured = std::move(structured);
  return result;
}

}  // namespace

asio::awaitable<ToolOutcome> act_tool(const TovrinMcpService& service, ToolArguments arguments,
                                      const browser::CallContext& ctx) {
  // A key given twice cannot be told from the value; such arguments are refused.
  if (!arguments.repeated_keys.empty()) co_return std::unexpected(invalid_tool_arguments());
  auto parsed = boundary::parse_canonical_act(std::move(arguments.value));
  if (!parsed) {
    if (is_supported_act_kind(parsed.error().kind)) co_return std::unexpected(invalid_tool_arguments());
    co_return unsupported_act_shape(parsed.error().structured());
  }
  const boundary::PageId page = parsed->page;
  browser::Act act = std::move(parsed->act);
  auto& tools = service.tool_context();
  auto& broker = *service.broker();

  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());

  const std::string_view kind = boundary::act_kind_name(act);
  const std::vector<std::uint32_t> references = boundary::canonical_act_references(act);
  if (references.empty()) {
    // Recovers an unknown generation; acts with references need the one
    // their snapshot was taken at.
    auto targeting = boundary::page_generation(broker, tools, ctx, page);
    auto known = co_await std::move(targeting);
    if (!known) co_return tool_failure(known.error());
  }
  ActTarget sent;
  {
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    auto checked = check_references((*session)->registry(), page, references);
    if (!checked) co_return tool_failure(checked.error());
    sent = *checked;
  }

  std::uint64_t fields_completed = 0;
  broker::BrokerResult<browser::ActOutcome> outcome = std::unexpected(BrokerError::Operation);
  if (auto* fill = std::get_if<browser::act::Fill>(&act)) {
    const std::size_t total = fill->fields.size();
    for (std::size_t i = 0; i < total; ++i) {
      browser::Act one = browser::act::Fill{{fill->fields[i]}};
      outcome = co_await broker.act_agent_page(ctx, tools.client_id(), tools.session(), sent.tab,
                                               sent.generation, sent.snapshot_id, std::move(one));
      if (!outcome) co_return fill_failure(outcome.error(), i + 1, total);
    }
    fields_completed = total;
  } else {
    outcome = co_await broker.act_agent_page(ctx, tools.client_id(), tools.session(), sent.tab,
                                             sent.generation, sent.snapshot_id, act);
    if (!outcome && outcome.error() == BrokerError::DocumentChanged && references.empty()) {
      auto recovering = boundary::recover_page_generation(broker, tools, ctx, page, sent.tab);
      auto recovered = co_await std::move(recovering);
      if (!recovered) co_return tool_failure(recovered.error());
      sent.generation = *recovered;
      outcome = co_await broker.act_agent_page(ctx, tools.client_id(), tools.session(), sent.tab,
                                               sent.generation, sent.snapshot_id, act);
    }
  }

  auto session = co_await tools.compatibility();
  auto& registry = session->registry();
  if (!outcome) co_return tool_failure(settle_failure(registry, page, sent, outcome.error()));
  if (still_current(registry, page, sent) && outcome->generation != sent.generation) {
    registry.update_generation(page, outcome->generation);
  }
  session.unlock();
  auto result =
      canonical_success(boundary::canonical_act_output(page, act, kind, *outcome, fields_completed));
  gate->unlock();
  co_return result;
}

namespace {

constexpr std::string_view kActDescription =
    "Act on a ref from the last snapshot. Supported kinds: click, type, fill, press, hover, focus. "
    "Re-snapshot "
    "after navigation or page changes before using refs again.";

}  // namespace

// The act tool reads its own arguments: one fixed shape per act kind.
extern constinit const ToolSpec kActTool{
    .name = "act",
    .description = kActDescription,
    .input_schema_fn = &act_schema,
    .body = &act_tool,
};

}  // namespace tovrin_mcp::tool
