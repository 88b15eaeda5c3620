/*
 * Routes a tools/call to the body for its tool kind. call_tool looks the name up in the boundary
 * table. An unknown name gets a method-not-found RPC error; a known tool goes on to dispatch.
 * dispatch awaits the tabs and run bodies. Every kind except act parses its arguments into that
 * tool's record before answering with the not-available failure, so argument errors surface as
 * they will once a body exists.
 */
#include "stdio/service/router.hpp"

#include <string_view>
#include <utility>

#include "mcp/jsonrpc.hpp"
#include "stdio/service/run_tool.hpp"
#include "stdio/service/tabs_tool.hpp"
#include "stdio/service/tool_args.hpp"
#include "stdio/service/tool_results.hpp"

namespace tovrin_mcp::stdio::service {

namespace {

using boundary::ToolKind;

// The text of the tool-level failure returned by the kinds without a body.
constexpr std::string_view kNotAvailableYet = "tool not available yet";

// The tools whose bodies are not built yet still read their arguments, so a
// call learns about unreadable arguments the way it always will.
template <class Record>
ToolOutcome not_available_yet(ToolArguments arguments) {
  auto record = parse_args<Record>(std::move(arguments.value), arguments.repeated_keys);
  // An argument error is returned unchanged, in place of the not-available message.
  if (!record) return std::unexpected(record.error());
  // Reached only when the record parses; the parsed record is then dropped.
  return failure_message(kNotAvailableYet);
}

}  // namespace

asio::awaitable<ToolOutcome> dispatch(const TovrinMcpService& service, const boundary::ToolSpec& spec,
                                      ToolArguments arguments, const browser::CallContext& ctx) {
  // One case per ToolKind. Only Tabs and Run await a body, and both receive ctx, which carries the
  // call's cancellation.
  switch (spec.kind) {
    case ToolKind::Tabs:
      co_return co_await canonical_tabs(service, std::move(arguments), ctx);
    case ToolKind::TabGroups:
      co_return not_available_yet<canonical_tab_groups::Args>(std::move(arguments));
    case ToolKind::History:
      co_return not_available_yet<canonical_history::Args>(std::move(arguments));
    case ToolKind::Navigate:
      co_return not_available_yet<canonical_navigate::Args>(std::move(arguments));
    case ToolKind::Snapshot:
      co_return not_available_yet<canonical_snapshot::Args>(std::move(arguments));
    case ToolKind::Diff:
      co_return not_available_yet<canonical_diff::Args>(std::move(arguments));
    case ToolKind::Act:
      // act reads its raw arguments itself.
      co_return failure_message(kNotAvailableYet);
    case ToolKind::Download:
      co_return not_available_yet<canonical_download::Args>(std::move(arguments));
    case ToolKind::Upload:
      co_return not_available_yet<canonical_upload::Args>(std::move(arguments));
    case ToolKind::Read:
      co_return not_available_yet<canonical_read::Args>(std::move(arguments));
    case ToolKind::Grep:
      co_return not_available_yet<canonical_grep::Args>(std::move(arguments));
    case ToolKind::Screenshot:
      co_return not_available_yet<canonical_screenshot::Args>(std::move(arguments));
    case ToolKind::Pdf:
      co_return not_available_yet<canonical_pdf::Args>(std::move(arguments));
    case ToolKind::Wait:
      co_return not_available_yet<canonical_wait::Args>(std::move(arguments));
    case ToolKind::Windows:
      co_return not_available_yet<canonical_windows::Args>(std::move(arguments));
    case ToolKind::Evaluate:
      co_return not_available_yet<canonical_evaluate::Args>(std::move(arguments));
    case ToolKind::Run:
      co_return co_await canonical_run(service, std::move(arguments), ctx);
    case ToolKind::NameSession:
      co_return not_available_yet<name_session::Args>(std::move(arguments));
  }
  // The table holds no other kind.
  co_return failure_message(kNotAvailableYet);
}

asio::awaitable<ToolOutcome> call_tool(const TovrinMcpService& service, std::string name,
                                       ToolArguments arguments, const browser::CallContext& ctx) {
  const boundary::ToolSpec* spec = boundary::lookup_tool(name);
  // An unknown name is a protocol error whose message is the method "tools/call". This differs
  // from a known tool without a body, which gets a tool-level failure.
  if (spec == nullptr) co_return std::unexpected(mcp::RpcError{mcp::kMethodNotFound, "tools/call"});
  co_return co_await dispatch(service, *spec, std::move(arguments), ctx);
}

}  // namespace tovrin_mcp::stdio::service
