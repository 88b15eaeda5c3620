/*
 * Connects page-scoped script calls to the service's tools through host_tool, which runs a named
 * tool and turns its reply into a script value or an error text. Most families are single-row
 * tables bound to host_page_tool, which passes the arguments unchanged to the binding's tool.
 * input, navigation and pdf reshape the argument object first: input adds "kind", navigation adds
 * "action", and pdf rewrites "page" as a decimal string. observe calls the snapshot and diff tools
 * by fixed names and refuses resolveRef without running any tool. Each row also holds the
 * script-side name, the parameter list and a template that builds the argument object from those
 * parameters.
 */
#include "script/host/page_tools.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

// The binding's tool with `args`.
asio::awaitable<HostOutcome> run_bound_tool(const HostCallContext& ctx, const FamilyBinding& binding, json args) {
  // binding.tool is copied into a string because host_tool takes the name by value. text_result
  // decides whether the reply's text or its structured content becomes the value.
  return host_tool(ctx, std::string(binding.tool), std::move(args), binding.text_result);
}

// The args as an object with `key` set to `value`; args that are no object
// are refused.
std::expected<json, std::string> object_with(json args, std::string_view key, json value) {
  // When args is no object, object's error is returned unchanged. An existing key is overwritten,
  // so { action: "x" } becomes action "url" for goto.
  auto fields = object(std::move(args));
  if (fields) (*fields)[key] = std::move(value);
  return fields;
}

// The tool is named here rather than taken from the binding, and its result is always the
// structured one.
asio::awaitable<HostOutcome> observe_snapshot(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                              HostCallRequest request) {
  return host_tool(ctx, "snapshot", std::move(request.args), false);
}

asio::awaitable<HostOutcome> observe_resolve_ref(const HostCallContext& /*ctx*/,
                                                 const FamilyBinding& /*binding*/,
                                                 HostCallRequest /*request*/) {
  // Every resolveRef call is refused the same way, whatever its arguments.
  return settled(failed(kResolveRefRefused));
}

// The navigate tool with its action set to `action`; none: the operation
// is unsupported, once the args are known to be an object.
asio::awaitable<HostOutcome> navigate(const HostCallContext& ctx, const FamilyBinding& binding, json args,
                                      std::optional<std::string_view> action) {
  // The object check comes before the action check, so args that are not an object report that
  // error even for an unknown operation. With no action, "" is set and then thrown away.
  auto fields = object_with(std::move(args), "action", action.value_or(""));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  if (!action) co_return failed("unsupported browser.navigation operation");
  auto running = run_bound_tool(ctx, binding, std::move(*fields));
  co_return co_await std::move(running);
}

// The action is a pointer to a constexpr string_view passed as a template argument. Each row
// therefore gets its own handler with the plain signature the table holds.
template <const std::string_view* Action>
asio::awaitable<HostOutcome> navigate_as(const HostCallContext& ctx, const FamilyBinding& binding,
                                         HostCallRequest request) {
  return navigate(ctx, binding, std::move(request.args), *Action);
}

constexpr std::string_view kUrlAction = "url";
constexpr std::string_view kBackAction = "back";
constexpr std::string_view kForwardAction = "forward";
constexpr std::string_view kReloadAction = "reload";

}  // namespace

asio::awaitable<HostOutcome> host_tool(const HostCallContext& ctx, std::string name, json args,
                                       bool text_result) {
  // A tool failure reaches the script as text in two ways: the run itself fails, or the reply is
  // flagged is_error, in which case its text or "tool operation failed" is used.
  auto running = ctx.service->run_tool(ctx, std::move(name), std::move(args));
  auto reply = co_await std::move(running);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->is_error) co_return std::unexpected(reply->text ? std::move(*reply->text) : "tool operation failed");
  // A text result becomes a JSON string, empty when the reply has no text; otherwise the
  // structured content is used, or null when there is none.
  if (text_result) co_return json(reply->text ? std::move(*reply->text) : std::string());
  co_return reply->structured ? std::move(*reply->structured) : json(nullptr);
}

asio::awaitable<HostOutcome> host_page_tool(const HostCallContext& ctx, const FamilyBinding& binding,
                                            HostCallRequest request) {
  return run_bound_tool(ctx, binding, std::move(request.args));
}

asio::awaitable<HostOutcome> observe_diff(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                          HostCallRequest request) {
  return host_tool(ctx, "diff", std::move(request.args), false);
}

asio::awaitable<HostOutcome> host_input(const HostCallContext& ctx, const FamilyBinding& binding,
                                        HostCallRequest request) {
  // The operation key becomes "kind", so the tool sees the row keys such as "click_at" or
  // "dialog_accept" rather than the script's names clickAt or dialogAccept.
  auto fields = object_with(std::move(request.args), "kind", std::move(request.operation));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  auto running = run_bound_tool(ctx, binding, std::move(*fields));
  co_return co_await std::move(running);
}

asio::awaitable<HostOutcome> navigation_unknown(const HostCallContext& ctx, const FamilyBinding& binding,
                                                HostCallRequest request) {
  return navigate(ctx, binding, std::move(request.args), std::nullopt);
}

asio::awaitable<HostOutcome> host_pdf(const HostCallContext& ctx, const FamilyBinding& binding,
                                      HostCallRequest request) {
  auto fields = object(std::move(request.args));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  // page is read through page_at and erased whatever the outcome. On success it is written back as
  // a decimal string, so page 42 becomes "42".
  const auto page = page_at(*fields, 0, UINT64_MAX);
  fields->erase("page");
  if (!page) co_return failed(kInvalidPageId);
  (*fields)["page"] = std::to_string(*page);
  auto running = run_bound_tool(ctx, binding, std::move(*fields));
  co_return co_await std::move(running);
}

// ---- The tables ------------------------------------------------------------

namespace {

// Each member of the page-tool families passes a page id first and its
// options after it.
constexpr std::string_view kPageAndOptions = "pageId, options";
constexpr std::string_view kPageMergedWithOptions = "merge({ page: pageId }, options)";

// diff passes only the page, and resolveRef's template still builds { page, ref } even though its
// handler refuses the call.
constexpr HostOperation kObserveRows[] = {
    {"snapshot", {"observe(pageId).snapshot", "options", kPageMergedWithOptions}, observe_snapshot},
    {"diff", {"observe(pageId).diff", "", "{ page: pageId }"}, observe_diff},
    {"resolveRef", {"observe(pageId).resolveRef", "ref", "{ page: pageId, ref }"}, observe_resolve_ref},
};

// The row keys are sent as "kind". fill sends { fields: ref } when ref is an array, scroll leaves
// ref out when it is undefined, and dialogAccept leaves text out when it is undefined.
constexpr HostOperation kInputRows[] = {
    {"click",
     {"input(pageId).click", "ref, options", "merge({ page: pageId }, merge({ ref }, options))"},
     host_input},
    {"click_at",
     {"input(pageId).clickAt", "x, y, options", "merge({ page: pageId }, merge({ x, y }, options))"},
     host_input},
    {"type",
     {"input(pageId).type", "ref, text, options", "merge({ page: pageId }, merge({ ref, text }, options))"},
     host_input},
    {"type_at",
     {"input(pageId).typeAt", "x, y, text, options",
      "merge({ page: pageId }, merge({ x, y, text }, options))"},
     host_input},
    {"fill",
     {"input(pageId).fill", "ref, value",
      "merge({ page: pageId }, isArray(ref) ? { fields: ref } : { ref, value })"},
     host_input},
    {"press", {"input(pageId).press", "ref, key", "merge({ page: pageId }, { ref, key })"}, host_input},
    {"hover", {"input(pageId).hover", "ref", "merge({ page: pageId }, { ref })"}, host_input},
    {"hover_at", {"input(pageId).hoverAt", "x, y", "merge({ page: pageId }, { x, y })"}, host_input},
    {"focus", {"input(pageId).focus", "ref", "merge({ page: pageId }, { ref })"}, host_input},
    {"check", {"input(pageId).check", "ref", "merge({ page: pageId }, { ref })"}, host_input},
    {"uncheck", {"input(pageId).uncheck", "ref", "merge({ page: pageId }, { ref })"}, host_input},
    {"select", {"input(pageId).select", "ref, value", "merge({ page: pageId }, { ref, value })"}, host_input},
    {"scroll",
     {"input(pageId).scroll", "direction, amount = 3, ref",
      "merge({ page: pageId }, ref === undefined ? { direction, amount } : { direction, amount, ref })"},
     host_input},
    {"drag",
     {"input(pageId).drag", "ref, targetRef", "merge({ page: pageId }, { ref, targetRef })"},
     host_input},
    {"drag_at",
     {"input(pageId).dragAt", "startX, startY, endX, endY",
      "merge({ page: pageId }, { startX, startY, endX, endY })"},
     host_input},
    {"dialog_accept",
     {"input(pageId).dialogAccept", "text", "merge({ page: pageId }, text === undefined ? {} : { text })"},
     host_input},
    {"dialog_dismiss", {"input(pageId).dialogDismiss", "", "merge({ page: pageId }, {})"}, host_input},
};

// Each row fixes its own action; goto sends action "url" together with the url.
constexpr HostOperation kNavigationRows[] = {
    {"goto", {"navigation(pageId).goto", "url", "{ page: pageId, url }"}, navigate_as<&kUrlAction>},
    {"back", {"navigation(pageId).back", "", "{ page: pageId }"}, navigate_as<&kBackAction>},
    {"forward", {"navigation(pageId).forward", "", "{ page: pageId }"}, navigate_as<&kForwardAction>},
    {"reload", {"navigation(pageId).reload", "", "{ page: pageId }"}, navigate_as<&kReloadAction>},
};

// Each of these families is called with a page id and then options, which are merged into one
// object that holds "page".
constexpr HostOperation kReadRows[] = {
    {"read", {"read", kPageAndOptions, kPageMergedWithOptions}, host_page_tool}};
constexpr HostOperation kGrepRows[] = {
    {"grep", {"grep", kPageAndOptions, kPageMergedWithOptions}, host_page_tool}};
constexpr HostOperation kWaitRows[] = {
    {"wait", {"wait", kPageAndOptions, kPageMergedWithOptions}, host_page_tool}};
constexpr HostOperation kCaptureRows[] = {
    {"screenshot", {"capture", kPageAndOptions, kPageMergedWithOptions}, host_page_tool}};
constexpr HostOperation kDownloadRows[] = {
    {"download", {"download", kPageAndOptions, kPageMergedWithOptions}, host_page_tool}};
constexpr HostOperation kUploadRows[] = {
    {"upload", {"upload", kPageAndOptions, kPageMergedWithOptions}, host_page_tool}};
// pdf's row has the same form and differs only in its handler, host_pdf.
constexpr HostOperation kPdfRows[] = {{"pdf", {"pdf", kPageAndOptions, kPageMergedWithOptions}, host_pdf}};
// tabGroups and windows take no page id, and their template starts from action 'list' before
// merging in the options.
constexpr HostOperation kTabGroupsRows[] = {
    {"dispatch", {"tabGroups", "options", "merge({ action: 'list' }, options)"}, host_page_tool}};
constexpr HostOperation kWindowsRows[] = {
    {"dispatch", {"windows", "options", "merge({ action: 'list' }, options)"}, host_page_tool}};

}  // namespace

// constinit makes these tables constant-initialized, so they are ready before any dynamic static
// initializer could look them up.
constinit const HostOperations kObserveOperations{kObserveRows};
constinit const HostOperations kInputOperations{kInputRows};
constinit const HostOperations kNavigationOperations{kNavigationRows};
constinit const HostOperations kReadOperations{kReadRows};
constinit const HostOperations kGrepOperations{kGrepRows};
constinit const HostOperations kWaitOperations{kWaitRows};
constinit const HostOperations kCaptureOperations{kCaptureRows};
constinit const HostOperations kDownloadOperations{kDownloadRows};
constinit const HostOperations kUploadOperations{kUploadRows};
constinit const HostOperations kPdfOperations{kPdfRows};
constinit const HostOperations kTabGroupsOperations{kTabGroupsRows};
constinit const HostOperations kWindowsOperations{kWindowsRows};

}  // namespace tovrin_mcp::script::host
