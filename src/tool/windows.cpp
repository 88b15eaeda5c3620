/*
 * Runs the windows tool: it checks the action and windowId, asks the browser to list, create or
 * close windows, then updates the page registry to match the answer. For "list", a binding mark is
 * read from the session before the browser call. The broker call itself runs with no lock held.
 * After it returns, the publication gate and then the session lock are taken, with no way to
 * cancel, and `shape` turns the reply into the agent's output. The field table at the end serves
 * both to read arguments and to build the input schema, and the tool spec connects that reader to
 * `run`.
 */
#include "tool/windows.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "boundary/canonical_output.hpp"
#include "boundary/tab_outputs.hpp"
#include "browser/records/tab_groups.hpp"
#include "tool/tool_results.hpp"
#include "tool/tool_table.hpp"
#include "tool/tool_vocabulary.hpp"

namespace tovrin_mcp::tool::canonical_windows {

namespace {

using broker::BrokerError;
using nlohmann::json;

// Waits for a lock without giving up: the browser has already answered and
// what it answered must be recorded.
const browser::CallContext kUncancellable{};

// Gives "0 windows", "1 window", "3 windows".
std::string count_text(std::size_t windows) {
  return std::to_string(windows) + (windows == 1 ? " window" : " windows");
}

// Builds one output object per window, in the order of the reply; the registry supplies the page
// ids of their tabs.
json window_objects(const browser::WindowsSuccess& reply, const boundary::PageRegistry& registry) {
  json windows = json::array();
  for (const auto& window : reply.windows) windows.push_back(boundary::window_output(window, registry));
  return windows;
}

// The reply as the agent sees it. Called with the gate and the session lock held.
ToolOutcome shape(WindowsAction action, const browser::WindowsSuccess& reply,
                  boundary::CompatibilitySession& session, boundary::PageRegistry::BindingMark mark) {
  auto& registry = session.registry();
  const std::string text = count_text(reply.windows.size());
  switch (action) {
    case WindowsAction::List: {
      // Tabs from every window are gathered into one list, because reconciling one window at a
      // time would remove the pages of all the others.
      std::vector<domain::TabRef> tabs;
      for (const auto& window : reply.windows)
        tabs.insert(tabs.end(), window.tabs.begin(), window.tabs.end());
      // Only pages bound before `mark` can be removed. Each removed page also loses its diff
      // baseline, so a later diff on a reused id does not compare against a closed page. A failed
      // reconcile is reported as an operation failure.
      auto removed = registry.reconcile_with_removed(tabs, mark);
      if (!removed) return tool_failure(BrokerError::Operation);
      for (const boundary::PageId page : *removed) session.remove_diff_baseline(page);
      return canonical_success(
          boundary::CanonicalOutput{text, json{{"windows", window_objects(reply, registry)}}});
    }
    case WindowsAction::Create: {
      // The browser client accepts no other shape.
      if (reply.windows.size() != 1) return tool_failure(BrokerError::Operation);
      const auto& window = reply.windows.front();
      // Every tab gets a page id before `window_output` reads the registry. Otherwise the new
      // window's tabs would appear without ids.
      for (const auto& tab : window.tabs) {
        if (!registry.upsert(tab)) return tool_failure(BrokerError::Operation);
      }
      return canonical_success(
          boundary::CanonicalOutput{text, json{{"window", boundary::window_output(window, registry)}}});
    }
    case WindowsAction::Close: {
      if (reply.windows.size() != 1) return tool_failure(BrokerError::Operation);
      const auto& window = reply.windows.front();
      // Built first, so that it still shows the page ids of the closed tabs.
      json object = boundary::window_output(window, registry);
      json closed = json::array();
      for (const auto& tab : window.tabs) {
        // Tabs the registry never bound are skipped, so "closedPages" lists only ids the agent
        // could have known.
        const auto page = registry.page_for(tab);
        if (!page) continue;
        registry.remove(*page);
        session.remove_diff_baseline(*page);
        closed.push_back(*page);
      }
      return canonical_success(boundary::CanonicalOutput{text, json{{"closedPages", std::move(closed)},
                                                                    {"closedWindowId", window.window_id},
                                                                    {"window", std::move(object)}}});
    }
  }
  // Reached only when `action` holds a value outside the three handled cases.
  return tool_failure(BrokerError::Operation);
}

}  // namespace

asio::awaitable<ToolOutcome> run(const TovrinMcpService& service, Args args,
                                 const browser::CallContext& ctx) {
  auto action = windows_action(args.action);
  // An unknown action name returns the refusal from `windows_action` unchanged.
  if (!action) co_return std::unexpected(action.error());
  const bool close = *action == WindowsAction::Close;
  // "close" needs a windowId of at least 1, while "list" and "create" refuse any windowId. For
  // example, {"action":"close"} and {"action":"list","windowId":3} are both invalid arguments.
  if (close ? !args.window_id || *args.window_id < 1 : args.window_id.has_value()) {
    co_return std::unexpected(invalid_tool_arguments());
  }

  auto& tools = service.tool_context();
  // As the tabs list: pages bound while the browser answers are not removed.
  boundary::PageRegistry::BindingMark mark = 0;
  if (*action == WindowsAction::List) {
    // The session is needed here only to read the mark before the browser is asked, so pages bound
    // while the browser answers are newer than the mark.
    auto session = co_await tools.compatibility(ctx);
    if (!session) co_return tool_failure(session.error());
    mark = (*session)->registry().binding_mark();
  }
  // The static_cast depends on WindowsAction and WindowsRequestKind having the same numeric
  // values. Any action other than close sends window id 0.
  auto reply = co_await service.broker()->development_windows(
      ctx, tools.client_id(), tools.session(), static_cast<browser::WindowsRequestKind>(*action),
      close ? *args.window_id : 0);
  if (!reply) co_return tool_failure(reply.error());

  auto gate = co_await tools.publication_gate(kUncancellable);
  if (!gate) co_return tool_failure(gate.error());
  // The session lock is taken after the gate. The two are released in the reverse order below,
  // once `shape` has updated the registry.
  auto session = co_await tools.compatibility();
  auto result = shape(*action, *reply, *session, mark);
  session.unlock();
  gate->unlock();
  co_return result;
}

}  // namespace tovrin_mcp::tool::canonical_windows

namespace tovrin_mcp::tool {

namespace {

using WindowsArgs = canonical_windows::Args;

constexpr std::string_view kWindowsDescription = "Manage browser windows: list, create, or close a window.";

// The reader needs "action" but the schema advertises it as optional, while "windowId" is read as
// a 64-bit integer. Both `read` and the schema function use this one table, so they cannot drift
// apart.
constexpr std::array<FieldRule<WindowsArgs>, 2> kWindowsFields{{
    // The schema leaves the action out of "required"; the reader needs it.
    {"action",
     Presence::Required,
     &assign_field<&WindowsArgs::action, &read_string>,
     {.type = SchemaType::Words, .words = kWordsOf<kWindowsActions>, .advertised_optional = true}},
    {"windowId",
     Presence::Optional,
     &assign_field<&WindowsArgs::window_id, &read_i64>,
     {.type = SchemaType::I64}},
}};

}  // namespace

std::expected<WindowsArgs, ArgsRefusal> WindowsArgs::read(nlohmann::json args) {
  return read_record(std::move(args), kWindowsFields);
}

// The input schema is built from the same field table with `closed` set. The body reads the
// arguments into `Args` and only then calls `run`.
extern constinit const ToolSpec kWindowsTool{
    .name = "windows",
    .description = kWindowsDescription,
    .input_schema_fn = [] { return record_schema(kWindowsFields, {.closed = true}); },
    .hints = kOpenWorld,
    .body = &read_then_run<canonical_windows::Args, &canonical_windows::run>,
};

}  // namespace tovrin_mcp::tool
