/*
 * Implements the tab_groups tool. check validates the combination of arguments allowed for each
 * action, using nothing but the arguments. run then takes the publication gate and the session,
 * resolves page ids to tabs, and sends one request to the broker. shape turns the reply into the
 * agent's JSON while the session is still held, and on close it retires page ids. The field table
 * at the end supplies the advertised schema, which is closed to unknown keys, and the argument
 * parser.
 */
#include "tool/tab_groups.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "boundary/tab_outputs.hpp"
#include "browser/records/tab_groups.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool::canonical_tab_groups {

namespace {

using broker::BrokerError;
using nlohmann::json;

// Limits are counted in elements and in bytes of the UTF-8 string, not in characters: create and
// ungroup accept 1 to 1024 pages.
constexpr std::size_t kMaxPages = 1024;
constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::string_view kDone = "tab groups updated";
constexpr std::string_view kCollapsedOnlyWithUpdate = "tab_groups collapsed is only valid with action=update";
constexpr std::string_view kTitleTooLong = "tab_groups title must be at most 1024 bytes";

// Gives an invalid-params error with a specific message, for the cases where the generic
// invalid_tool_arguments would hide the cause.
mcp::RpcError refused(std::string_view message) {
  return mcp::RpcError{mcp::kInvalidParams, std::string(message)};
}

// The checked request, still naming pages by page id.
struct Checked {
  TabGroupsAction action = TabGroupsAction::List;
  std::vector<std::uint32_t> pages;
  std::optional<browser::TabGroupId> group_id;
  std::optional<std::string> title;
  std::optional<browser::TabGroupColor> color;
  std::optional<bool> collapsed;
};

// Checks run in this order: action word, group id syntax, color word, title length, the per-action
// rules, then the page ids. For example, a create with pages [3,3] and a title passes the action
// rules and fails at the duplicate check.
std::expected<Checked, mcp::RpcError> check(Args args) {
  auto action = tab_groups_action(args.action);
  if (!action) return std::unexpected(action.error());
  Checked checked;
  checked.action = *action;
  // A group id that TabGroupId::from_str rejects is a generic invalid-arguments error.
  if (args.group_id) {
    checked.group_id = browser::TabGroupId::from_str(*args.group_id);
    if (!checked.group_id) return std::unexpected(invalid_tool_arguments());
  }
  if (args.color) {
    auto color = tab_group_color(*args.color);
    if (!color) return std::unexpected(color.error());
    checked.color = *color;
  }
  // An absent pages list counts as empty, so the count of 0 used below covers both an empty list
  // and an omitted one.
  checked.pages = std::move(args.pages).value_or(std::vector<std::uint32_t>{});
  if (args.title && args.title->size() > kMaxTitleBytes) return std::unexpected(refused(kTitleTooLong));
  checked.title = std::move(args.title);
  checked.collapsed = args.collapsed;

  const std::size_t count = checked.pages.size();
  // True for 1 to 1024 pages. A list of 1025 pages fails both create and ungroup.
  const bool some_pages = count >= 1 && count <= kMaxPages;
  const bool has_id = checked.group_id.has_value();
  const bool has_title = checked.title.has_value();
  const bool has_color = checked.color.has_value();
  const bool has_collapsed = checked.collapsed.has_value();
  bool admitted = false;
  switch (checked.action) {
    case TabGroupsAction::List:
      // list accepts nothing but the action.
      admitted = count == 0 && !has_id && !has_title && !has_color && !has_collapsed;
      break;
    case TabGroupsAction::Create:
      // collapsed on create is refused with its own message before the other rules run, even when
      // it is false.
      if (has_collapsed) return std::unexpected(refused(kCollapsedOnlyWithUpdate));
      // create needs pages and a title. groupId, to add to an existing group, and color are
      // optional.
      admitted = some_pages && has_title;
      break;
    case TabGroupsAction::Update:
      // update needs a group id, no pages, and at least one of title, color or collapsed.
      admitted = count == 0 && has_id && (has_title || has_color || has_collapsed);
      break;
    case TabGroupsAction::Ungroup:
      admitted = some_pages && !has_id && !has_title && !has_color && !has_collapsed;
      break;
    case TabGroupsAction::Close:
      admitted = count == 0 && has_id && !has_title && !has_color && !has_collapsed;
      break;
  }
  if (!admitted) return std::unexpected(invalid_tool_arguments());

  std::unordered_set<std::uint32_t> seen;
  for (const std::uint32_t page : checked.pages) {
    // Page id 0 and repeated ids are refused. For example, [4,7,4] fails at the second 4.
    if (page == 0 || !seen.insert(page).second) return std::unexpected(invalid_tool_arguments());
  }
  return checked;
}

// Every success carries the same fixed text; what changed is given only in the structured content.
ToolOutcome done(json structured) {
  return canonical_success(boundary::CanonicalOutput{std::string(kDone), std::move(structured)});
}

// The page ids of `tabs` that have one, in order; the others are left out.
json known_pages(const std::vector<domain::TabRef>& tabs, const boundary::PageRegistry& registry) {
  // Tabs without a page id are dropped, so the array can be shorter than the list of tabs.
  json pages = json::array();
  for (const auto& tab : tabs) {
    if (const auto page = registry.page_for(tab)) pages.push_back(*page);
  }
  return pages;
}

// The reply as the agent sees it. Called with the session lock held.
ToolOutcome shape(const Checked& checked, const browser::TabGroupsSuccess& reply,
                  boundary::CompatibilitySession& session) {
  // The registry is read and, on close, changed here; this relies on run holding the session lock
  // across the call.
  auto& registry = session.registry();
  switch (checked.action) {
    case TabGroupsAction::List: {
      json groups = json::array();
      for (const auto& group : reply.groups) {
        // One group that cannot be rendered fails the whole listing rather than being skipped.
        auto object = boundary::tab_group_output(group, registry);
        if (!object) return tool_failure(object.error());
        groups.push_back(std::move(*object));
      }
      return done(json{{"groups", std::move(groups)}});
    }
    case TabGroupsAction::Create:
    case TabGroupsAction::Update: {
      // The browser client accepts no other shape; a reply without its group
      // is not one the agent can be told about.
      if (reply.groups.size() != 1) return tool_failure(BrokerError::Operation);
      // front() is reached only after the size check has proved there is exactly one group.
      auto object = boundary::tab_group_output(reply.groups.front(), registry);
      if (!object) return tool_failure(object.error());
      return done(json{{"group", std::move(*object)}});
    }
    case TabGroupsAction::Ungroup:
      return done(json{{"pages", known_pages(reply.affected_tabs, registry)}});
    case TabGroupsAction::Close: {
      // The browser has closed the group and every tab in it: each of those
      // tabs that had a page id loses it, so that no page id is left pointing
      // at a closed tab. A closed tab the connection never saw has nothing to
      // retire and is not listed.
      json closed = known_pages(reply.affected_tabs, registry);
      for (const auto& page : closed) {
        const auto id = page.get<boundary::PageId>();
        registry.remove(id);
        session.remove_diff_baseline(id);
      }
      // group_id is present here because check admits close only with a group id.
      return done(json{{"closedPages", std::move(closed)}, {"groupId", checked.group_id->to_string()}});
    }
  }
  // Reached only for an action value outside the enumerators handled above.
  return tool_failure(BrokerError::Operation);
}

}  // namespace

asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                 const browser::CallContext& ctx) {
  // Argument errors return here, before the gate or the session is taken or anything is sent.
  auto checked = check(std::move(args));
  if (!checked) co_return std::unexpected(checked.error());

  auto& tools = service.tool_context();
  auto gate = co_await tools.publication_gate(ctx);
  if (!gate) co_return tool_failure(gate.error());
  auto session = co_await tools.compatibility(ctx);
  if (!session) co_return tool_failure(session.error());

  browser::TabGroupRequest request;
  // This cast requires the enumerators of TabGroupsAction and TabGroupRequestKind to have matching
  // values.
  request.kind = static_cast<browser::TabGroupRequestKind>(checked->action);
  request.pages.reserve(checked->pages.size());
  for (const std::uint32_t page : checked->pages) {
    const auto tab = (*session)->registry().resolve(page);
    // One unknown page id fails the whole call as UnknownPage before the browser is asked.
    if (!tab) co_return tool_failure(BrokerError::UnknownPage);
    request.pages.push_back(*tab);
  }
  request.title = checked->title;
  request.group_id = checked->group_id;
  request.color = checked->color;
  request.collapsed = checked->collapsed;

  // The session stays locked across this call, so the tabs resolved above and the reply shaped
  // below use the same registry state.
  auto reply = co_await service.broker()->development_tab_groups(ctx, tools.client_id(), tools.session(),
                                                                 std::move(request));
  if (!reply) co_return tool_failure(reply.error());
  auto result = shape(*checked, *reply, **session);
  // Released in the reverse order of acquisition: the session first, then the gate.
  session->unlock();
  gate->unlock();
  co_return result;
}

}  // namespace tovrin_mcp::tool::canonical_tab_groups

namespace tovrin_mcp::tool {

namespace {

using TabGroupsArgs = canonical_tab_groups::Args;

constexpr std::string_view kTabGroupsDescription =
    "Manage tab groups. create requires pages and title, allows color/groupId, and must omit collapsed (even "
    "false). collapsed is update-only. Page ids come from tabs list and can become stale after reconnecting.";

// The schema bounds mirror check: page items of at least 1, a list of 1 to 1024, and a title of at
// most 1024. groupId is held to exactly 32 characters before TabGroupId::from_str judges its
// content.
constexpr std::array<FieldRule<TabGroupsArgs>, 6> kTabGroupsFields{{
    {"action",
     Presence::Defaulted,
     &assign_field<&TabGroupsArgs::action, &read_string>,
     {.type = SchemaType::Words,
      .words = kWordsOf<kTabGroupsActions>,
      .description = R"(Action to perform. Defaults to "list".)",
      .default_value = R"("list")"}},
    {"pages",
     Presence::Optional,
     &assign_field<&TabGroupsArgs::pages, &read_u32_list>,
     {.type = SchemaType::U32List,
      .description = R"(Page ids for action="create" or "ungroup".)",
      .item_minimum = 1,
      .min_length = 1,
      .max_length = 1024,
      .bounds = Bounds::Body}},
    {"groupId",
     Presence::Optional,
     &assign_field<&TabGroupsArgs::group_id, &read_string>,
     {.type = SchemaType::Text,
      .description =
          R"(Required for "update"/"close"; optional on "create" to add pages to an existing group.)",
      .min_length = 32,
      .max_length = 32,
      .bounds = Bounds::Body}},
    {"title",
     Presence::Optional,
     &assign_field<&TabGroupsArgs::title, &read_string>,
     {.type = SchemaType::Text,
      .description = R"(Group title for "create"/"update".)",
      .max_length = 1024,
      .bounds = Bounds::Body}},
    {"color",
     Presence::Optional,
     &assign_field<&TabGroupsArgs::color, &read_string>,
     {.type = SchemaType::Words,
      .words = kWordsOf<kTabGroupColors>,
      .description = R"(Group color for "create"/"update".)"}},
    {"collapsed",
     Presence::Optional,
     &assign_field<&TabGroupsArgs::collapsed, &read_bool>,
     {.type = SchemaType::Bool,
      .description =
          R"(Collapse or expand the group for "update" only. Omit for "create", including false.)"}},
}};

}  // namespace

std::expected<TabGroupsArgs, ArgsRefusal> TabGroupsArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kTabGroupsFields);
}

extern constinit const ToolSpec kTabGroupsTool{
    .name = "tab_groups",
    .description = kTabGroupsDescription,
    .input_schema_fn = [] { return record_schema(kTabGroupsFields, {.closed = true}); },
    .hints = kOpenWorld,
    .body = &read_then_run<canonical_tab_groups::Args, &canonical_tab_groups::run>,
};

}  // namespace tovrin_mcp::tool
