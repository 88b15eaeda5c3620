/*
 * Implements the pages family on top of the tabs tool. Each handler checks the script's args, runs
 * the tool through host_tool with an "action" key set, and reshapes the structured output. list
 * and getInfo rename each page's "page" key to "pageId" through sdk_pages. byKey asks the
 * service's page registry first; when the tab is unknown, it runs a tabs list so the registry
 * learns it, then asks again. newPage and close share pages_with_action, chosen per action by a
 * pointer template argument.
 */
#include "script/host/pages.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "domain/ids.hpp"
#include "script/host/args.hpp"
#include "script/host/page_tools.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

// These are namespace-scope constants so that their addresses can serve as template arguments to
// pages_tabs_action.
constexpr std::string_view kNewAction = "new";
constexpr std::string_view kCloseAction = "close";

json object_with_action(std::string_view action) {
  json args = json::object();
  args["action"] = action;
  return args;
}

asio::awaitable<HostOutcome> pages_list(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                        HostCallRequest request) {
  const json& args = request.args;
  const json& mine = value_at(args, "mine");
  // mine may be absent (null) or a boolean; any other type is refused before the keys are looked
  // at.
  if (!mine.is_null() && !mine.is_boolean()) co_return failed("pages.list options: mine must be a boolean");
  // Keys are checked only when args is an object; any key but mine, e.g. { mine: true, all: 1 },
  // is refused.
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) {
      if (key != "mine") co_return failed("pages.list accepts only { mine }");
    }
  }
  json tool_args = object_with_action("list");
  // An absent mine is sent as false, so the tool always receives an explicit boolean.
  tool_args["mine"] = mine.is_boolean() && mine.get<bool>();
  auto listing = host_tool(ctx, "tabs", std::move(tool_args), false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // A result without structured content becomes null, which sdk_pages turns into an empty array.
  co_return sdk_pages(std::move(*listed).value_or(json()));
}

asio::awaitable<HostOutcome> pages_by_key(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                          HostCallRequest request) {
  const json& key = value_at(request.args, "tabKey");
  if (!key.is_string()) co_return failed("pages.byKey requires a tabKey string");
  const auto tab = domain::parse_tab_key(key.get_ref<const std::string&>());
  // A string that parse_tab_key rejects fails here, before the registry is consulted.
  if (!tab) co_return failed("invalid tabKey");
  auto finding = ctx.service->page_for_tab(ctx, *tab);
  auto known = co_await std::move(finding);
  if (!known) co_return std::unexpected(std::move(known.error()));
  // known holds an optional page id; a tab the registry already has answers at once, without
  // listing.
  if (*known) co_return json(**known);
  // Listing registers every tab the browser has.
  auto listing = host_tool(ctx, "tabs", object_with_action("list"), false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // The second lookup follows the listing; a tab that is still unknown answers null rather than an
  // error.
  auto refinding = ctx.service->page_for_tab(ctx, *tab);
  known = co_await std::move(refinding);
  if (!known) co_return std::unexpected(std::move(known.error()));
  co_return *known ? json(**known) : json(nullptr);
}

asio::awaitable<HostOutcome> pages_with_action(const HostCallContext& ctx, json args, std::string_view action) {
  // Args that are not an object fail with the error object() gives; the action key then overwrites
  // any action the script passed.
  auto tool_args = object(std::move(args));
  if (!tool_args) co_return std::unexpected(std::move(tool_args.error()));
  (*tool_args)["action"] = action;
  auto running = host_tool(ctx, "tabs", std::move(*tool_args), false);
  auto answered = co_await std::move(running);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  // close answers no value whatever the tool returns, while newPage answers the output's "page"
  // field.
  if (action == kCloseAction) co_return HostValue();
  const json output = std::move(*answered).value_or(json());
  co_return value_at(output, "page");
}

template <const std::string_view* Action>
asio::awaitable<HostOutcome> pages_tabs_action(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                               HostCallRequest request) {
  return pages_with_action(ctx, std::move(request.args), *Action);
}

asio::awaitable<HostOutcome> pages_info(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                        HostCallRequest request) {
  const json& page = value_at(request.args, "page");
  // getInfo filters the full tab list, so it costs one tabs call whether or not the page exists.
  if (!is_page_id(page)) co_return failed(kInvalidPageId);
  auto listing = host_tool(ctx, "tabs", object_with_action("list"), false);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  json pages = sdk_pages(std::move(*listed).value_or(json()));
  for (json& entry : pages) {
    const json& id = value_at(entry, "pageId");
    // Entries whose pageId is missing, is not a page id, or differs from the requested one are
    // skipped.
    if (!is_page_id(id) || id.get<std::uint64_t>() != page.get<std::uint64_t>()) continue;
    // The target id is extra: a page whose id cannot be read is described
    // without it.
    if (ctx.service->unrestricted() && page.get<std::uint64_t>() <= UINT32_MAX) {
      auto reading = ctx.service->page_target_id(ctx, static_cast<std::uint32_t>(page.get<std::uint64_t>()));
      auto target = co_await std::move(reading);
      if (target) entry["targetId"] = std::move(*target);
    }
    co_return std::move(entry);
  }
  // A page id that is absent from the listing answers null.
  co_return json(nullptr);
}

}  // namespace

// Erasing "page" before setting "pageId" turns {"page":3,"title":"x"} into
// {"pageId":3,"title":"x"}; entries without "page", and non-object entries, are kept as they are.
json sdk_pages(json output) {
  json pages = json::array();
  if (!output.is_object()) return pages;
  const auto found = output.find("pages");
  if (found == output.end() || !found->is_array()) return pages;
  for (json& entry : *found) {
    if (entry.is_object()) {
      if (const auto page = entry.find("page"); page != entry.end()) {
        json id = std::move(*page);
        entry.erase("page");
        entry["pageId"] = std::move(id);
      }
    }
    pages.push_back(std::move(entry));
  }
  return pages;
}

// ---- The table ---------------------------------------------------------------

namespace {

// Each row gives the operation name, then the SDK path, its JavaScript parameters and the args
// expression the generated method passes; for example, getInfo(pageId) sends { page: pageId }.
constexpr HostOperation kPagesRows[] = {
    {"list", {"pages.list", "options", "orEmpty(options)"}, pages_list},
    {"byKey", {"pages.byKey", "tabKey", "{ tabKey }"}, pages_by_key},
    {"newPage",
     {"pages.newPage", "url = 'about:blank', options = {}", "merge({ url, background: true }, options)"},
     pages_tabs_action<&kNewAction>},
    {"close", {"pages.close", "pageId", "{ page: pageId }"}, pages_tabs_action<&kCloseAction>},
    {"getInfo", {"pages.getInfo", "pageId", "{ page: pageId }"}, pages_info},
};

}  // namespace

constinit const HostOperations kPagesOperations{kPagesRows};

}  // namespace tovrin_mcp::script::host
