/*
 * Runs the grep tool. The arguments are read through the field table, which also produces the
 * input schema. grep_tool then checks `over`, compiles the pattern and resolves the limit, and
 * picks one of two roads. The content road only reads the page's visible text. The snapshot road
 * holds the publication gate while it takes a full snapshot and commits it to the session, and
 * releases the gate only once the matching lines are built.
 */
#include "tool/grep.hpp"

#include <array>
#include <expected>
#include <string>
#include <utility>

#include "boundary/grep.hpp"
#include "tool/page_access.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool {

namespace {

using broker::BrokerError;

// The depth bound handed to the browser for every full snapshot taken by a grep over "ax".
constexpr std::uint8_t kSnapshotDepth = 100;

asio::awaitable<ToolOutcome> grep_content(const TovrinMcpService& service, boundary::PageId page,
                                          const boundary::GrepRegex& regex, std::uint64_t limit,
                                          const browser::CallContext& ctx) {
  auto& tools = service.tool_context();
  auto target = co_await look_up_page(tools, ctx, page, false);
  if (!target) co_return tool_failure(target.error());
  auto content = co_await service.broker()->read_agent_content(ctx, tools.client_id(), tools.session(),
                                                               target->tab, target->generation,
                                                               browser::kContentText, 0, std::string{});
  if (!content) co_return tool_failure(content.error());
  co_return canonical_success(
      boundary::grep_output(page, to_word(GrepOver::Content), regex, content->content, limit));
}

asio::awaitable<ToolOutcome> grep_snapshot(const TovrinMcpService& service, boundary::PageId page,
                                           const boundary::GrepRegex& regex, std::uint64_t limit,
                                           const browser::CallContext& ctx) {
  auto& tools = service.tool_context();
  // The gate is taken before the page lookup and held across snapshot and commit, so no other
  // publication interleaves between them; failing to get it ends the grep before any browser call.
  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());

  auto target = co_await look_up_page(tools, ctx, page, true);
  if (!target) co_return tool_failure(target.error());
  // A copy of the view the snapshot is requested for, so the commit below is judged against that
  // tab and generation rather than whatever the registry holds afterwards.
  const PageView sent = *target;
  auto snapshot = co_await service.broker()->snapshot_agent_page(ctx, tools.client_id(), tools.session(),
                                                                 sent.tab, sent.generation,
                                                                 browser::kSnapshotModeFull, kSnapshotDepth);
  if (!snapshot) co_return tool_failure(snapshot.error());
  {
    auto session = co_await tools.compatibility();
    // The braces limit the compatibility session's lifetime to the commit; a refused commit ends
    // the grep as DocumentChanged and returns no lines.
    if (!commit_snapshot(*session, page, sent, *snapshot))
      co_return tool_failure(BrokerError::DocumentChanged);
  }
  auto result =
      canonical_success(boundary::grep_output(page, to_word(GrepOver::Ax), regex, snapshot->text, limit));
  // The gate is released only after the result has been built from the committed snapshot.
  gate->unlock();
  co_return result;
}

}  // namespace

asio::awaitable<ToolOutcome> grep_tool(const TovrinMcpService& service, canonical_grep::Args args,
                                       const browser::CallContext& ctx) {
  // An unknown `over` word is refused as an argument error, before any compile or browser call.
  const auto over = grep_over(args.over);
  if (!over) co_return std::unexpected(over.error());
  auto regex = boundary::compile_grep_regex(args.pattern);
  // A pattern that does not compile is a tool failure carrying the boundary's message, not an
  // argument refusal.
  if (!regex) co_return failure_message(boundary::message(regex.error()));
  const std::uint64_t limit = boundary::grep_limit(args.limit);

  if (*over == GrepOver::Content) {
    auto running = grep_content(service, args.page, *regex, limit, ctx);
    co_return co_await std::move(running);
  }
  auto running = grep_snapshot(service, args.page, *regex, limit, ctx);
  co_return co_await std::move(running);
}

namespace {

using GrepArgs = canonical_grep::Args;

constexpr std::string_view kGrepDescription =
    "Search the page without dumping it. over=\"ax\" greps the snapshot lines (matches keep their [ref=eN]); "
    "over=\"content\" greps visible text. Returns matching lines.";

// One rule per field: whether it is required, defaulted or optional, how it is read into Args, and
// how it appears in the schema; `over` is limited to the words of kGrepOver.
constexpr std::array<FieldRule<GrepArgs>, 4> kGrepFields{{
    {"page", Presence::Required, &assign_field<&GrepArgs::page, &read_u32>, {.type = SchemaType::U32}},
    {"pattern",
     Presence::Required,
     &assign_field<&GrepArgs::pattern, &read_string>,
     {.type = SchemaType::Text}},
    {"over",
     Presence::Defaulted,
     &assign_field<&GrepArgs::over, &read_string>,
     {.type = SchemaType::Words, .words = kWordsOf<kGrepOver>}},
    {"limit",
     Presence::Optional,
     &assign_field<&GrepArgs::limit, &read_number>,
     {.type = SchemaType::Double}},
}};

}  // namespace

std::string_view canonical_grep::content() {
  return "content";
}

std::expected<GrepArgs, ArgsRefusal> GrepArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kGrepFields);
}

extern constinit const ToolSpec kGrepTool{
    .name = "grep",
    .description = kGrepDescription,
    .input_schema_fn = [] { return record_schema(kGrepFields, {}); },
    .hints = kReadOnly,
    .body = &read_then_run<canonical_grep::Args, &grep_tool>,
};

}  // namespace tovrin_mcp::tool
