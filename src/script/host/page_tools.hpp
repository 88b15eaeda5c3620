#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "script/host/binding.hpp"

// The page-tool families: each runs one of the server's page tools, the way
// an agent's tools/call runs it, so a script and the agent share one page
// registry per connection. Most hand the script's args to the tool their
// binding names unchanged; observe, input, navigation and pdf reshape them
// first.
namespace tovrin_mcp::script::host {

inline constexpr std::string_view kResolveRefRefused =
    "browser.observe.resolveRef is unsupported: Tovrin MCP cannot safely expose browser-native node or "
    "session identifiers";

// Runs the canonical tool `name` with `args`. With `text_result` the answer
// is the text of the tool's first text item (empty when none), otherwise its
// structured content (null when none); a failed tool's first text is the
// error (or "tool operation failed").
[[nodiscard]] asio::awaitable<HostOutcome> host_tool(const HostCallContext& ctx, std::string name,
                                                     nlohmann::json args, bool text_result);

// The binding's tool with the args as they are; the operation is not read.
[[nodiscard]] asio::awaitable<HostOutcome> host_page_tool(const HostCallContext& ctx, const FamilyBinding& binding,
                                                          HostCallRequest request);

// The diff tool, which observe runs for any operation its table does not name.
[[nodiscard]] asio::awaitable<HostOutcome> observe_diff(const HostCallContext& ctx,
                                                        const FamilyBinding& binding,
                                                        HostCallRequest request);

// The operation becomes the act kind.
[[nodiscard]] asio::awaitable<HostOutcome> host_input(const HostCallContext& ctx, const FamilyBinding& binding,
                                                      HostCallRequest request);

// A navigation operation its table does not name: args that are no object
// are refused as such, any others as an unsupported operation.
[[nodiscard]] asio::awaitable<HostOutcome> navigation_unknown(const HostCallContext& ctx,
                                                              const FamilyBinding& binding,
                                                              HostCallRequest request);

// The page id goes to the tool as a decimal text.
[[nodiscard]] asio::awaitable<HostOutcome> host_pdf(const HostCallContext& ctx, const FamilyBinding& binding,
                                                    HostCallRequest request);

// The tables of the families.
extern const HostOperations kObserveOperations;
extern const HostOperations kInputOperations;
extern const HostOperations kNavigationOperations;
extern const HostOperations kReadOperations;
extern const HostOperations kGrepOperations;
extern const HostOperations kWaitOperations;
extern const HostOperations kCaptureOperations;
extern const HostOperations kDownloadOperations;
extern const HostOperations kUploadOperations;
extern const HostOperations kPdfOperations;
extern const HostOperations kTabGroupsOperations;
extern const HostOperations kWindowsOperations;

}  // namespace tovrin_mcp::script::host
