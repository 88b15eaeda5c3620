/*
 * Implements the snapshot tool. It checks the mode and depth, then resolves the page to its tab,
 * generation and epoch, asks the broker for the accessibility snapshot, and publishes it through
 * commit_snapshot before building the reply. The publication gate is taken before the page is
 * resolved and unlocked only after the result is built, so resolution, capture and publication
 * happen inside one hold of the gate. An authorization or document-changed refusal leads to one
 * recovery of generation and epoch and one more capture.
 */
#include "tool/snapshot.hpp"

#include <array>
#include <cmath>
#include <expected>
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

// The default and the cap are both 100, and snapshot_depth keeps every result in 1..100, so the
// cast to uint8_t never truncates.
constexpr std::uint8_t kDefaultDepth = 100;
constexpr std::uint8_t kMaxDepth = 100;

// The tab, generation and epoch of the page: the generation recovered from
// the browser when it is unknown.
asio::awaitable<std::expected<PageView, BrokerError>> snapshot_target(const TovrinMcpService& service,
                                                                      const browser::CallContext& ctx,
                                                                      boundary::PageId page) {
  auto& tools = service.tool_context();
  PageView view;
  std::optional<std::uint32_t> generation;
  {
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return std::unexpected(session.error());
    const auto tab = (*session)->registry().resolve(page);
    if (!tab) co_return std::unexpected(BrokerError::UnknownPage);
    view.tab = *tab;
    generation = (*session)->registry().generation(page);
  }
  // The registry holds no generation for this page, so it is recovered from the browser for the
  // resolved tab; a failed recovery fails the whole lookup.
  if (!generation) {
    auto recovering = boundary::recover_page_generation(*service.broker(), tools, ctx, page, view.tab);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return std::unexpected(recovered.error());
    generation = *recovered;
  }
  view.generation = *generation;
  // The epoch is read only after the generation is settled, and the finished view is what
  // commit_snapshot is later handed.
  auto epoch = co_await page_epoch(tools, ctx, page);
  if (!epoch) co_return std::unexpected(epoch.error());
  view.epoch = *epoch;
  co_return view;
}

}  // namespace

// Rounds down, then clamps. Examples: 2.7 gives 2, 0.5 floors to 0 and gives 1, 250 gives 100, and
// infinity gives 100. NaN fails the negated comparison below and also gives 1.
std::uint8_t snapshot_depth(std::optional<double> depth) {
  if (!depth) return kDefaultDepth;
  const double floored = std::floor(*depth);
  if (!(floored >= 1)) return 1;
  if (floored > kMaxDepth) return kMaxDepth;
  return static_cast<std::uint8_t>(floored);
}

asio::awaitable<ToolOutcome> snapshot_tool(const TovrinMcpService& service, canonical_snapshot::Args args,
                                           const browser::CallContext& ctx) {
  const auto mode = snapshot_mode(args.mode);
  if (!mode) co_return std::unexpected(mode.error());
  const std::uint8_t depth = snapshot_depth(args.depth);
  const boundary::PageId page = args.page;
  auto& tools = service.tool_context();
  auto& broker = *service.broker();

  // The gate stays held through target resolution, the broker call and the commit, and is unlocked
  // only after the result is built.
  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());

  auto target = co_await snapshot_target(service, ctx, page);
  if (!target) co_return tool_failure(target.error());
  PageView sent = *target;

  auto snapshot =
      co_await broker.snapshot_agent_page(ctx, tools.client_id(), tools.session(), sent.tab, sent.generation,
                                          static_cast<std::uint8_t>(*mode), depth);
  if (!snapshot) {
    const BrokerError first = snapshot.error();
    // Only these two refusals are retried. Any other error fails at once after
    // fold_authorization_denied.
    if (first != BrokerError::AuthorizationDenied && first != BrokerError::DocumentChanged) {
      co_return tool_failure(boundary::fold_authorization_denied(first));
    }
    // The retry re-recovers the generation and re-reads the epoch into sent, so the commit
    // compares against what the second capture used. A second failure of any kind is final.
    auto recovering = boundary::recover_page_generation(broker, tools, ctx, page, sent.tab);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return tool_failure(recovered.error());
    sent.generation = *recovered;
    auto epoch = co_await page_epoch(tools, ctx, page);
    if (!epoch) co_return tool_failure(epoch.error());
    sent.epoch = *epoch;
    snapshot = co_await broker.snapshot_agent_page(ctx, tools.client_id(), tools.session(), sent.tab,
                                                   sent.generation, static_cast<std::uint8_t>(*mode), depth);
    if (!snapshot) co_return tool_failure(boundary::fold_authorization_denied(snapshot.error()));
  }

  {
    auto session = co_await tools.compatibility();
    // A false commit means the page no longer matches sent. Nothing is published, and the call
    // fails as DocumentChanged.
    if (!commit_snapshot(*session, page, sent, *snapshot))
      co_return tool_failure(BrokerError::DocumentChanged);
  }

  // The structured result echoes the clamped depth, not the raw argument. The snapshot text
  // becomes the text content.
  nlohmann::json structured = nlohmann::json::object();
  structured["page"] = page;
  structured["mode"] = to_word(*mode);
  structured["depth"] = depth;
  structured["url"] = std::move(snapshot->url);
  structured["title"] = std::move(snapshot->title);
  auto result = canonical_success_with_text(
      boundary::CanonicalOutput{std::move(snapshot->text), std::move(structured)});
  gate->unlock();
  co_return result;
}

namespace {

using SnapshotArgs = canonical_snapshot::Args;

constexpr std::string_view kSnapshotDescription =
    "Capture the page as an indented accessibility tree. Each actionable element carries a stable [ref=eN] "
    "you "
    "pass to `act`. Iframe content is stitched in inline. Re-snapshot after navigation or large changes "
    "(refs are "
    "invalidated). This is the start of the loop: snapshot -> act -> (reads back a diff).";

// Only page is required. mode takes its default of "full" from Args, and depth stays empty when
// absent, which snapshot_depth turns into 100.
constexpr std::array<FieldRule<SnapshotArgs>, 3> kSnapshotFields{{
    {"page", Presence::Required, &assign_field<&SnapshotArgs::page, &read_u32>, {.type = SchemaType::U32}},
    {"mode", Presence::Defaulted, &assign_field<&SnapshotArgs::mode, &read_string>},
    {"depth", Presence::Optional, &assign_field<&SnapshotArgs::depth, &read_number>},
}};

}  // namespace

std::expected<SnapshotArgs, ArgsRefusal> SnapshotArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kSnapshotFields);
}

extern constinit const ToolSpec kSnapshotTool{
    .name = "snapshot",
    .description = kSnapshotDescription,
    .input_schema_fn = [] { return record_schema(kSnapshotFields, {}); },
    .hints = kReadOnly,
    .body = &read_then_run<canonical_snapshot::Args, &snapshot_tool>,
};

}  // namespace tovrin_mcp::tool
