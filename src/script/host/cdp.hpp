#pragma once

#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/records/cdp.hpp"
#include "script/host/binding.hpp"

// Raw CDP from scripts: one command to the browser or to a CDP session the
// script holds (`cdp`), or to the tab behind a page id (`cdpJsonForPage`),
// always in the run's own raw-CDP scope, whose id is the run id.
namespace tovrin_mcp::script::host {

inline constexpr std::string_view kInvalidCdpArguments = "invalid CDP arguments";
inline constexpr std::string_view kInvalidSessionId = "sessionId must be exactly 32 ASCII hexadecimal characters";

// The command's result, or "CDP error: {}" with the protocol error's message.
[[nodiscard]] HostOutcome cdp_result(browser::CdpResult result);

// The request a `cdp` call's args make, checked (encoding included), or the
// refusal text.
[[nodiscard]] std::expected<browser::CdpRequest, std::string> cdp_request(const HostCallContext& ctx,
                                                                          nlohmann::json args);

// Each runs every operation of its family: the SDK sends only "dispatch".
[[nodiscard]] asio::awaitable<HostOutcome> host_cdp(const HostCallContext& ctx, const FamilyBinding& binding,
                                                    HostCallRequest request);
[[nodiscard]] asio::awaitable<HostOutcome> host_cdp_for_page(const HostCallContext& ctx,
                                                             const FamilyBinding& binding, HostCallRequest request);

extern const HostOperations kCdpOperations;
extern const HostOperations kCdpForPageOperations;

}  // namespace tovrin_mcp::script::host
