/*
 * Implements the diff tool. Under the publication gate it looks up the page, asks the broker for a
 * full snapshot of the whole tree, commits it to the compatibility session, and formats the line
 * difference against the session's stored baseline for that page before replacing that baseline.
 * The session is held only inside an inner block, so it is released before the gate. The gate is
 * unlocked only after the result has been built.
 */
#include "tool/diff.hpp"

#include <array>
#include <expected>
#include <utility>

#include "boundary/diff.hpp"
#include "tool/page_access.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::tool {

namespace {

using broker::BrokerError;

// Depth 0 asks the browser for the whole tree.
constexpr std::uint8_t kWholeTree = 0;

}  // namespace

asio::awaitable<ToolOutcome> diff_tool(const TovrinMcpService& service, canonical_diff::Args args,
                                       const browser::CallContext& ctx) {
  const boundary::PageId page = args.page;
  auto& tools = service.tool_context();

  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());

  auto target = co_await look_up_page(tools, ctx, page, true);
  if (!target) co_return tool_failure(target.error());
  const PageView sent = *target;

  auto snapshot =
      co_await service.broker()->snapshot_agent_page(ctx, tools.client_id(), tools.session(), sent.tab,
                                                     sent.generation, browser::kSnapshotModeFull, kWholeTree);
  // A failed snapshot ends the call with the broker's error; nothing in the session has changed at
  // this point.
  if (!snapshot) co_return tool_failure(snapshot.error());

  boundary::CanonicalOutput output;
  {
    auto session = co_await tools.compatibility();
    // A refused commit is reported as DocumentChanged, and the stored baseline stays as it was.
    if (!commit_snapshot(*session, page, sent, *snapshot))
      co_return tool_failure(BrokerError::DocumentChanged);
    // The commit may have moved the epoch on with the generation.
    const std::uint64_t epoch = session->registry().epoch(page).value_or(sent.epoch);
    // The URL and text are moved out of the snapshot, which is not used after this.
    boundary::DiffBaseline current{std::move(snapshot->url), std::move(snapshot->text), sent.tab, epoch, 0,
                                   snapshot->generation,     snapshot->truncated};
    // Compared before the new baseline replaces the stored one, which spares
    // a copy of the previous snapshot text.
    output = boundary::format_diff(page, session->diff_baseline(page), current);
    session->advance_diff_baseline(page, std::move(current));
  }
  // Built while the gate is still held, so the output matches the state the gate protected.
  auto result = canonical_success_with_text(std::move(output));
  gate->unlock();
  co_return result;
}

namespace {

using DiffArgs = canonical_diff::Args;

constexpr std::string_view kDiffDescription =
    "Show what changed on the page since the last snapshot/diff - a cheap way to see an action's effect "
    "without "
    "re-dumping the whole tree.";

// The only field, a required u32 page number.
constexpr std::array<FieldRule<DiffArgs>, 1> kDiffFields{{
    {"page", Presence::Required, &assign_field<&DiffArgs::page, &read_u32>, {.type = SchemaType::U32}},
}};

}  // namespace

std::expected<DiffArgs, ArgsRefusal> DiffArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kDiffFields);
}

// Marked read-only; body pairs the argument type with diff_tool through read_then_run.
extern constinit const ToolSpec kDiffTool{
    .name = "diff",
    .description = kDiffDescription,
    .input_schema_fn = [] { return record_schema(kDiffFields, {}); },
    .hints = kReadOnly,
    .body = &read_then_run<canonical_diff::Args, &diff_tool>,
};

}  // namespace tovrin_mcp::tool
