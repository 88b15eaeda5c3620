/*
 * Runs the tabs tool. canonical_tabs turns the action word into a TabsAction and sends list and
 * active down one path, and new and close down their own. Each path asks the broker for the
 * agent's tabs or acts on one tab, then updates the session's page registry while holding the
 * publication gate and, for a short scope, the session from compatibility(). list and active query
 * the browser before taking the gate. new and close take the gate first and keep it across the
 * browser call. One field table feeds both the argument reader and the advertised input schema.
 */
#include "tool/tabs.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "tool/tab_pages.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool {

namespace {

using broker::BrokerError;
using nlohmann::json;

// Scope codes for query_agent_tabs. list, and new when it looks for the tab it just created, ask
// for all tabs. active asks only for the active tab.
constexpr std::uint8_t kScopeAllTabs = 1;
constexpr std::uint8_t kScopeActiveTab = 2;

// Waits for a lock without giving up: the browser has already answered and
// what it answered must be recorded.
const browser::CallContext kUncancellable{};

// Keeps the text content from being empty. For example, a mine list whose filter removed every
// page still answers "(no open pages)".
std::string list_text(std::span<const ListedPage> pages) {
  std::string text = tab_page_lines(pages);
  if (text.empty()) return "(no open pages)";
  return text;
}

// Only the first page goes into the text, wrapped as "Active page: [{...}]". If the answer held
// two records, the second appears only in the structured pages object.
std::string active_text(std::span<const ListedPage> pages) {
  if (pages.empty()) return "tabs active: no active page found.";
  std::string text = "Active page: [";
  append_page_object(pages.front(), text);
  text += ']';
  return text;
}

// list and active: the browser is asked first, with no lock held; the
// registry work happens under the gate and the session lock.
asio::awaitable<ToolOutcome> list_or_active(const TovrinMcpService& service, TabsAction action, bool mine,
                                            const browser::CallContext& ctx) {
  // One flag picks both the query scope and the registry step: reconcile for list, upsert of each
  // record for active.
  const bool list = action == TabsAction::List;
  auto& tools = service.tool_context();
  // A page bound while the browser answers (a "new" beside this list) has a
  // tab the answer may not show yet: the list removes only older pages.
  boundary::PageRegistry::BindingMark mark = 0;
  // Only list needs the mark. It is read before the browser is asked, so a page bound while the
  // query is in flight is newer than the mark and survives the reconcile. Without a session, list
  // fails before any browser call.
  if (list) {
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    mark = (*session)->registry().binding_mark();
  }
  // No gate and no session are held here, so a slow browser holds up no registry work.
  auto records = co_await service.broker()->query_agent_tabs(ctx, tools.client_id(), tools.session(),
                                                             list ? kScopeAllTabs : kScopeActiveTab);
  if (!records) co_return tool_failure(records.error());

  // If the gate cannot be had, the browser's answer is dropped and the registry keeps its earlier
  // state.
  auto gate = co_await tools.publication_gate(kUncancellable);
  if (!gate) co_return tool_failure(gate.error());
  std::vector<ListedPage> pages;
  {
    // The session is taken again without a context, this time inside the gate, for the registry
    // update only.
    auto session = co_await tools.compatibility();
    auto& registry = session->registry();
    if (list) {
      // list reconciles the registry against the full answer. active only upserts each returned
      // tab and never reconciles. Any false return fails the whole call.
      if (!registry.reconcile(*records, mark)) co_return tool_failure(BrokerError::Operation);
    } else {
      for (const auto& record : *records) {
        if (!registry.upsert(record.tab)) co_return tool_failure(BrokerError::Operation);
      }
    }
    // Each ListedPage points into *records, which lives until this coroutine returns, so the pages
    // stay valid while the text and structured output are built below.
    pages = listed_pages(*records, registry);
  }
  // The gate is released before the output is built. The mine filter reads the visual state after
  // the release.
  gate->unlock();

  // active ignores mine and reports every page it found.
  if (!list) co_return canonical_success(active_text(pages), pages_object(pages));
  // The mine filter applies to both the text lines and the structured pages object.
  if (mine) retain_mine_pages(pages, service.visual());
  co_return canonical_success(list_text(pages), pages_object(pages));
}

asio::awaitable<ToolOutcome> open_page(const TovrinMcpService& service, std::string url, bool background,
                                       const browser::CallContext& ctx) {
  auto& tools = service.tool_context();
  // Unlike list, the gate here is taken with the caller's context, so the wait for it can be
  // cancelled.
  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());

  // The id is drawn before the browser is asked and stays spent whatever
  // happens next.
  boundary::PageId page = 0;
  {
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    auto drawn = (*session)->registry().advance_page_id();
    if (!drawn) co_return tool_failure(BrokerError::Operation);
    page = *drawn;
  }

  auto& broker = *service.broker();
  // background goes to the broker as the option 1, or 0 when false.
  auto created = co_await broker.create_agent_tab_with_options(ctx, tools.client_id(), tools.session(),
                                                               std::move(url), background ? 1 : 0);
  if (!created) co_return tool_failure(created.error());
  // The new tab's generation comes from the agent's tab list; a tab the
  // agent cannot see there is not one it may use.
  auto records = co_await broker.query_agent_tabs(ctx, tools.client_id(), tools.session(), kScopeAllTabs);
  if (!records) co_return tool_failure(records.error());
  const browser::TabRecord* listed = nullptr;
  // The first record whose tab equals the created tab supplies the generation.
  for (const auto& record : *records) {
    if (record.tab == created->tab) {
      listed = &record;
      break;
    }
  }
  // AuthorizationDenied is kind 9 in kBrowserTexts, so the caller sees the "session is not
  // authorized" text.
  if (listed == nullptr) co_return tool_failure(BrokerError::AuthorizationDenied);

  {
    auto session = co_await tools.compatibility();
    // The id drawn before the browser call is bound here, with the generation taken from the
    // listing.
    if (!session->registry().bind_with_generation(page, created->tab, listed->generation)) {
      co_return tool_failure(BrokerError::Operation);
    }
  }
  // The structured result carries page, url and title. The text reads, for example, "opened page
  // 7".
  json structured = json::object();
  structured["page"] = page;
  structured["url"] = std::move(created->url);
  structured["title"] = std::move(created->title);
  auto result = canonical_success(
      boundary::CanonicalOutput{"opened page " + std::to_string(page), std::move(structured)});
  // The page is marked as mine only after success and after the gate is released. A later list
  // with mine:true keeps it.
  gate->unlock();
  service.visual().record_mine(page);
  co_return result;
}

asio::awaitable<ToolOutcome> close_page(const TovrinMcpService& service, std::optional<std::uint32_t> page,
                                        const browser::CallContext& ctx) {
  // A close without a page id fails as a plain operation failure before any gate or lock is taken.
  if (!page) co_return tool_failure(BrokerError::Operation);
  auto& tools = service.tool_context();
  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());

  domain::TabRef tab;
  {
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    // An id the registry cannot resolve fails as UnknownPage, and the browser is never asked.
    auto resolved = (*session)->registry().resolve(*page);
    if (!resolved) co_return tool_failure(BrokerError::UnknownPage);
    tab = *resolved;
  }

  auto closed = co_await service.broker()->close_agent_tab(ctx, tools.client_id(), tools.session(), tab);
  // A tab the user already closed is closed as far as the agent is concerned.
  if (!closed && closed.error() != BrokerError::TargetClosed) co_return tool_failure(closed.error());

  {
    // Both the binding and the diff baseline for the id are removed, whether the browser closed
    // the tab now or it was already gone.
    auto session = co_await tools.compatibility();
    session->registry().remove(*page);
    session->remove_diff_baseline(*page);
  }
  json structured = json::object();
  // The text reads, for example, "closed page 3", and the structured result carries only the page
  // id.
  structured["page"] = *page;
  co_return canonical_success(
      boundary::CanonicalOutput{"closed page " + std::to_string(*page), std::move(structured)});
}

}  // namespace

asio::awaitable<ToolOutcome> canonical_tabs(const TovrinMcpService& service, CanonicalTabsArgs args,
                                            const browser::CallContext& ctx) {
  // An action word tabs_action does not accept returns its error as is, without a tool result.
  auto action = tabs_action(args.action);
  if (!action) co_return std::unexpected(action.error());

  switch (*action) {
    case TabsAction::List:
    case TabsAction::Active:
      co_return co_await list_or_active(service, *action, args.mine, ctx);
    case TabsAction::New: {
      // new with no url opens about:blank.
      std::string url = args.url.value_or("about:blank");
      co_return co_await open_page(service, std::move(url), args.background, ctx);
    }
    case TabsAction::Close:
      co_return co_await close_page(service, args.page, ctx);
  }
  // Reached only when the action value matches none of the four cases above.
  co_return std::unexpected(invalid_tool_arguments());
}

namespace {

using TabsArgs = CanonicalTabsArgs;

// This description is advertised to the client as the tool's description.
constexpr std::string_view kTabsDescription =
    "Manage eligible tabs of the profile this endpoint serves. In restricted development mode, page-targeted "
    "tools "
    "require tabs owned by this client/session; in unrestricted development mode, every compatible normal "
    "tab, "
    "window, and group is actionable regardless of ownership. `list` reports ownership (and a "
    "reconnect-stable "
    "`tabKey` in unrestricted mode; `mine:true` lists only pages this connection opened), `active` shows the "
    "foreground page, `new` opens a page, and `close` closes a page. Page ids are per connection.";

// Each entry holds the key, its presence, the assigner into the member, and the schema of the key.
// Both TabsArgs::read and input_schema_fn use this table, so the accepted keys and the advertised
// keys come from one list. Defaulted keys keep the member initializer when absent.
constexpr std::array<FieldRule<TabsArgs>, 5> kTabsFields{{
    {"action",
     Presence::Defaulted,
     &assign_field<&TabsArgs::action, &read_string>,
     {.type = SchemaType::Words, .words = kWordsOf<kTabsActions>}},
    {"url",
     Presence::Optional,
     &assign_field<&TabsArgs::url, &read_string>,
     {.type = SchemaType::Text, .description = R"(URL for action="new" (defaults to about:blank).)"}},
    {"background",
     Presence::Defaulted,
     &assign_field<&TabsArgs::background, &read_bool>,
     {.type = SchemaType::Bool, .description = R"(Open without stealing focus for action="new".)"}},
    {"page",
     Presence::Optional,
     &assign_field<&TabsArgs::page, &read_u32>,
     {.type = SchemaType::U32, .description = R"(Page id for action="close".)"}},
    {"mine",
     Presence::Defaulted,
     &assign_field<&TabsArgs::mine, &read_bool>,
     {.type = SchemaType::Bool,
      .description = R"(For action="list": only pages opened through this MCP connection.)"}},
}};

}  // namespace

// Reads against kTabsFields, the same table the schema is built from.
std::expected<TabsArgs, ArgsRefusal> TabsArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kTabsFields);
}

// The body reads the arguments as CanonicalTabsArgs through read_then_run and then calls
// canonical_tabs with them. The schema is built from kTabsFields with the closed option set.
extern constinit const ToolSpec kTabsTool{
    .name = "tabs",
    .description = kTabsDescription,
    .input_schema_fn = [] { return record_schema(kTabsFields, {.closed = true}); },
    .hints = kOpenWorld,
    .body = &read_then_run<CanonicalTabsArgs, &canonical_tabs>,
};

}  // namespace tovrin_mcp::tool
