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

// Every SDK family: its table of operations, what an operation the table
// does not name gets, the page tool its handlers run, whether it is raw CDP,
// and its gate. The rows are in the order of the SDK's members, the gated
// ones last. What a family reaches besides a tool is said beside its row.
const FamilyBinding kBindings[] = {
    // The tabs tool and the page registry.
    {.family = "pages", .operations = kPagesOperations, .unknown = "unsupported browser.pages operation"},
    // The snapshot and diff tools: an operation of no row is a diff.
    {.family = "observe", .operations = kObserveOperations, .otherwise = observe_diff},
    // The operation is the act kind, which the tool judges.
    {.family = "input", .operations = kInputOperations, .otherwise = host_input, .tool = "act"},
    {.family = "navigation",
     .operations = kNavigationOperations,
     .otherwise = navigation_unknown,
     .tool = "navigate"},
    // The families that hand their args to a page tool whatever the operation.
    {.family = "read",
     .operations = kReadOperations,
     .otherwise = host_page_tool,
     .tool = "read",
     .text_result = true},
    {.family = "grep",
     .operations = kGrepOperations,
     .otherwise = host_page_tool,
     .tool = "grep",
     .text_result = true},
    {.family = "wait", .operations = kWaitOperations, .otherwise = host_page_tool, .tool = "wait"},
    {.family = "capture",
     .operations = kCaptureOperations,
     .otherwise = host_page_tool,
     .tool = "screenshot"},
    // The service's page evaluation.
    {.family = "evaluate", .operations = kEvaluateOperations, .otherwise = host_evaluate},
    {.family = "download",
     .operations = kDownloadOperations,
     .otherwise = host_page_tool,
     .tool = "download"},
    {.family = "upload", .operations = kUploadOperations, .otherwise = host_page_tool, .tool = "upload"},
    {.family = "pdf", .operations = kPdfOperations, .otherwise = host_pdf, .tool = "pdf"},
    {.family = "tabGroups",
     .operations = kTabGroupsOperations,
     .otherwise = host_page_tool,
     .tool = "tab_groups"},
    {.family = "windows", .operations = kWindowsOperations, .otherwise = host_page_tool, .tool = "windows"},
    // Raw CDP in the run's scope, and to the tab of a page.
    {.family = "cdp", .operations = kCdpOperations, .otherwise = host_cdp, .raw_cdp = true},
    {.family = "cdpJsonForPage",
     .operations = kCdpForPageOperations,
     .otherwise = host_cdp_for_page,
     .raw_cdp = true},
    // The browser client through the broker. The settings families (whose
    // SDK members come from their own tables) gate once the family is
    // named, history once the operation is known.
    {.family = "family", .otherwise = host_family},
    {.family = "settings",
     .operations = kSettingsOperations,
     .otherwise = host_settings,
     .gate = "browser.settings is available only in unrestricted development"},
    {.family = "history",
     .operations = kHistoryOperations,
     .gate = "browser.history is available only in unrestricted development",
     .gate_at = GateAt::Operation},
    {.family = "bookmarks",
     .operations = kBookmarksOperations,
     .otherwise = host_bookmarks,
     .gate = "browser.bookmarks is available only in unrestricted development"},
    {.family = "extensions",
     .operations = kExtensionsOperations,
     .unknown = kInvalidExtensions,
     .gate = "browser.extensions is available only in unrestricted development"},
    {.family = "profiles",
     .operations = kProfilesOperations,
     .unknown = kInvalidProfiles,
     .gate = "browser.profiles is available only in unrestricted development"},
    // The visual tooling with the event push, the service's crawl jobs and
    // its HAR recordings. The SDK lists the visual family's comparison and
    // inspection members after crawl and har, so they have a row there.
    {.family = "visual", .operations = kVisualScopeOperations, .gate = kVisualGate},
    {.family = "crawl",
     .operations = kCrawlOperations,
     .gate = "browser.crawl is available only in unrestricted mode"},
    {.family = "har",
     .operations = kHarOperations,
     .gate = "browser.har is available only in unrestricted mode"},
    {.family = "visual", .operations = kVisualImageOperations, .gate = kVisualGate},
};

// The operation's row among every row of the family.
const HostOperation* find_in_family(std::string_view family, std::string_view operation) {
  for (const FamilyBinding& binding : kBindings) {
    if (binding.family != family) continue;
    if (const HostOperation* row = find_operation(binding.operations, operation)) return row;
  }
  return nullptr;
}

}  // namespace

const HostOperation* find_operation(HostOperations operations, std::string_view name) {
  for (const HostOperation& row : operations) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

asio::awaitable<HostOutcome> settled(HostOutcome outcome) {
  co_return outcome;
}

std::span<const FamilyBinding> family_bindings() {
  return kBindings;
}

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
  const bool closed = !binding->gate.empty() && !ctx.service->unrestricted();
  if (closed && binding->gate_at == GateAt::Family) co_return std::unexpected(std::string(binding->gate));
  const HostOperation* row = find_in_family(binding->family, request.operation);
  const FamilyHandler handler = row != nullptr ? row->handler : binding->otherwise;
  if (handler == nullptr) {
    if (!binding->unknown.empty()) co_return std::unexpected(std::string(binding->unknown));
    co_return std::unexpected("unsupported browser SDK call: " + request.family + "." + request.operation);
  }
  if (closed) co_return std::unexpected(std::string(binding->gate));
  auto handling = handler(ctx, *binding, std::move(request));
  co_return co_await std::move(handling);
}

}  // namespace tovrin_mcp::script::host
