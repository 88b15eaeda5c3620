/*
 * Runs the navigate tool. It finds the page's tab and generation, then invalidates the page in the
 * registry while the session lock is held, and asks the broker to commit the navigation. While the
 * browser answers NavigationPending or DocumentChanged, it recovers the tab's generation and sends
 * again. On TargetClosed it drops the page and its diff baseline. On success it stores the
 * reported generation and returns the new URL as text plus {"page", "url"}. The field table below
 * drives both argument reading and the published schema.
 */
#include "tool/navigate.hpp"

#include <array>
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

// Returned through failure_message, so it reaches the agent as a failed tool result rather than as
// an argument refusal.
constexpr std::string_view kUrlRequired = "navigate: url is required for action=\"url\".";

}  // namespace

asio::awaitable<ToolOutcome> navigate_tool(const TovrinMcpService& service, canonical_navigate::Args args,
                                           const browser::CallContext& ctx) {
  // An absent url becomes empty, and the action check is told only whether a non-empty url was
  // given.
  const std::string url = args.url.value_or(std::string{});
  const auto kind = canonical_navigation_action(args.action, !url.empty());
  // An action word that cannot be resolved is returned as the error itself, not wrapped as a tool
  // failure.
  if (!kind) co_return std::unexpected(kind.error());
  if (*kind == NavigationKind::Url && url.empty()) co_return failure_message(kUrlRequired);
  const boundary::PageId page = args.page;
  auto& tools = service.tool_context();
  auto& broker = *service.broker();

  // The awaitable is named first and moved into the co_await, the same pattern pdf.cpp explains.
  auto targeting = boundary::page_generation(broker, tools, ctx, page);
  auto target = co_await std::move(targeting);
  if (!target) co_return tool_failure(target.error());
  const domain::TabRef tab = target->tab;
  // Not const: every recovery in the retry loop replaces it, and the final value is the generation
  // the success path compares against.
  std::uint32_t sent = target->generation;
  {
    // The inner block ends the session hold before the broker round trip, so the lock is not kept
    // while the browser navigates.
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    (*session)->registry().invalidate(page);
  }

  // The broker takes the NavigationKind as its underlying byte.
  const auto code = static_cast<std::uint8_t>(*kind);
  auto answer = co_await broker.commit_agent_navigation(ctx, tools.client_id(), tools.session(), tab, sent,
                                                        code, browser::kNavigationLevelComplete, url);
  // Each pass repeats the send at most once, so there are up to 1 + kNavigationRetries sends. For
  // example, 40 NavigationPending answers in a row mean 41 sends and 40 pauses of 100 ms, about 4
  // s of waiting. The loop stops early on success or on any other error.
  for (int attempt = 0; attempt < kNavigationRetries && !answer; ++attempt) {
    const BrokerError error = answer.error();
    if (error != BrokerError::NavigationPending && error != BrokerError::DocumentChanged) break;
    if (error == BrokerError::NavigationPending) {
      // A cancel that arrives during the pause ends the call as Cancelled, and nothing more is
      // sent.
      const bool paused = co_await pause_unless_cancelled(ctx, kNavigationPendingPause);
      if (!paused) co_return tool_failure(BrokerError::Cancelled);
    }
    // Both retryable errors re-read the generation of the same tab, and the next send carries it.
    auto recovering = boundary::recover_page_generation(broker, tools, ctx, page, tab);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return tool_failure(recovered.error());
    sent = *recovered;
    answer = co_await broker.commit_agent_navigation(ctx, tools.client_id(), tools.session(), tab, sent, code,
                                                     browser::kNavigationLevelComplete, url);
  }

  // This also covers a retryable error that is still present after the last retry.
  if (!answer) {
    if (answer.error() == BrokerError::TargetClosed) {
      // The lock is taken without the call's context because the browser has already answered, and
      // the removal must be recorded.
      auto session = co_await tools.compatibility();
      session->registry().remove(page);
      session->remove_diff_baseline(page);
    }
    co_return tool_failure(answer.error());
  }

  // Stored only if no other call changed the page since `sent`.
  co_await record_reported_generation(tools, page, tab, sent, answer->generation);
  nlohmann::json structured = nlohmann::json::object();
  structured["page"] = page;
  structured["url"] = answer->url;
  co_return canonical_success(
      boundary::CanonicalOutput{"navigated -> " + answer->url, std::move(structured)});
}

namespace {

using NavigateArgs = canonical_navigate::Args;

constexpr std::string_view kNavigateDescription =
    "Navigate a page: load a url, or go back/forward/reload. Returns a fresh snapshot of the resulting page "
    "(navigation invalidates refs, so old [ref=eN] handles no longer apply).";

// The order here is the schema's field order. The accepted action words come from
// kNavigationKinds.
constexpr std::array<FieldRule<NavigateArgs>, 3> kNavigateFields{{
    {"page",
     Presence::Required,
     &assign_field<&NavigateArgs::page, &read_u32>,
     {.type = SchemaType::U32, .description = "Page id from `tabs`."}},
    {"action",
     Presence::Defaulted,
     &assign_field<&NavigateArgs::action, &read_string>,
     {.type = SchemaType::Words, .words = kWordsOf<kNavigationKinds>}},
    {"url",
     Presence::Optional,
     &assign_field<&NavigateArgs::url, &read_string>,
     {.type = SchemaType::Text, .description = R"(Required when action is "url".)"}},
}};

}  // namespace

std::expected<NavigateArgs, ArgsRefusal> NavigateArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kNavigateFields);
}

// read_then_run reads the arguments with NavigateArgs::read before navigate_tool runs.
extern constinit const ToolSpec kNavigateTool{
    .name = "navigate",
    .description = kNavigateDescription,
    .input_schema_fn = [] { return record_schema(kNavigateFields, {}); },
    .body = &read_then_run<canonical_navigate::Args, &navigate_tool>,
};

}  // namespace tovrin_mcp::tool
