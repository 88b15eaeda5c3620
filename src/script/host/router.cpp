#include "script/host/router.hpp"

#include <string>
#include <utility>

#include "script/host/bookmarks.hpp"
#include "script/host/cdp.hpp"
#include "script/host/crawl.hpp"
#include "script/host/evaluate.hpp"
#include "script/host/extensions.hpp"
#include "script/host/family.hpp"
#include "script/host/har.hpp"
#include "script/host/history.hpp"
#include "script/host/page_tools.hpp"
#include "script/host/pages.hpp"
#include "script/host/profiles.hpp"
#include "script/host/settings.hpp"
#include "script/host/visual.hpp"

namespace tovrin_mcp::script::host {

namespace {

// Every SDK family: its handler, the page tool it runs, whether it is raw
// CDP, and the text of its gate. What a handler reaches besides a tool is
// said beside its row.
constexpr FamilyBinding kBindings[] = {
    {.family = "pages", .handler = host_pages},  // the tabs tool and the page registry
    {.family = "read", .handler = host_page_tool, .tool = "read", .text_result = true},
    {.family = "grep", .handler = host_page_tool, .tool = "grep", .text_result = true},
    {.family = "wait", .handler = host_page_tool, .tool = "wait"},
    {.family = "upload", .handler = host_page_tool, .tool = "upload"},
    {.family = "download", .handler = host_page_tool, .tool = "download"},
    {.family = "capture", .handler = host_page_tool, .tool = "screenshot"},
    {.family = "windows", .handler = host_page_tool, .tool = "windows"},
    {.family = "tabGroups", .handler = host_page_tool, .tool = "tab_groups"},
    {.family = "observe", .handler = host_observe},  // the snapshot and diff tools
    {.family = "input", .handler = host_input, .tool = "act"},
    {.family = "navigation", .handler = host_navigation, .tool = "navigate"},
    {.family = "pdf", .handler = host_pdf, .tool = "pdf"},
    {.family = "evaluate", .handler = host_evaluate},  // the service's page evaluation
    {.family = "cdp", .handler = host_cdp, .raw_cdp = true},  // raw CDP in the run's scope
    {.family = "cdpJsonForPage", .handler = host_cdp_for_page, .raw_cdp = true},  // to the tab of a page
    // The browser client through the broker. The settings families gate
    // once the family is named, history once the operation is known.
    {.family = "family", .handler = host_family},
    {.family = "settings",
     .handler = host_settings,
     .gate = "browser.settings is available only in unrestricted development"},
    {.family = "history", .handler = host_history},
    {.family = "bookmarks",
     .handler = host_bookmarks,
     .gate = "browser.bookmarks is available only in unrestricted development"},
    {.family = "extensions",
     .handler = host_extensions,
     .gate = "browser.extensions is available only in unrestricted development"},
    {.family = "profiles",
     .handler = host_profiles_list,
     .gate = "browser.profiles is available only in unrestricted development"},
    // The service's crawl jobs, its HAR recordings, and the visual tooling
    // with the event push.
    {.family = "crawl", .handler = host_crawl, .gate = "browser.crawl is available only in unrestricted mode"},
    {.family = "har", .handler = host_har, .gate = "browser.har is available only in unrestricted mode"},
    {.family = "visual", .handler = host_visual, .gate = kVisualGate},
};

}  // namespace

const FamilyBinding* match_family(std::string_view name) {
  for (const FamilyBinding& binding : kBindings) {
    if (binding.family == name) return &binding;
  }
  return nullptr;
}

asio::awaitable<HostOutcome> dispatch(const HostCallContext& ctx, HostCallRequest request) {
  const FamilyBinding* binding = match_family(request.family);
  if (binding == nullptr) {
    co_return std::unexpected("unsupported browser SDK call: " + request.family + "." + request.operation);
  }
  if (!binding->gate.empty() && !ctx.service->unrestricted()) {
    co_return std::unexpected(std::string(binding->gate));
  }
  auto handling = binding->handler(ctx, *binding, std::move(request));
  co_return co_await std::move(handling);
}

}  // namespace tovrin_mcp::script::host
