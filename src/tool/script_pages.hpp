#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "broker/error.hpp"
#include "browser/records/cdp.hpp"
#include "domain/ids.hpp"
#include "script/host/context.hpp"
#include "tool/service.hpp"

// What a script's page and raw CDP calls reach of the service: its tools
// through the tool router, the connection's page registry, page evaluation
// and raw CDP in the run's scope.
namespace tovrin_mcp::tool {

// The failure text of a raw CDP command: the tool failure text, except for a
// browser resource limit, which gives the scope-limit marker the run's host
// call replaces.
[[nodiscard]] std::string raw_cdp_failure(broker::BrokerError kind);

[[nodiscard]] asio::awaitable<std::expected<script::ToolReply, std::string>> script_run_tool(
    const TovrinMcpService& service, const script::HostCallContext& ctx, std::string name,
    nlohmann::json args);

[[nodiscard]] asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> script_page_for_tab(
    const TovrinMcpService& service, const script::HostCallContext& ctx, domain::TabRef tab);

[[nodiscard]] asio::awaitable<script::HostOutcome> script_evaluate_page(const TovrinMcpService& service,
                                                                        const script::HostCallContext& ctx,
                                                                        std::uint32_t page, std::string code,
                                                                        std::uint32_t timeout_ms);

[[nodiscard]] asio::awaitable<script::HostOutcome> script_send_cdp(const TovrinMcpService& service,
                                                                   const script::HostCallContext& ctx,
                                                                   browser::CdpRequest request);

[[nodiscard]] asio::awaitable<script::HostOutcome> script_send_cdp_for_page(const TovrinMcpService& service,
                                                                            const script::HostCallContext& ctx,
                                                                            std::uint32_t page,
                                                                            std::string method,
                                                                            std::string params_json);

}  // namespace tovrin_mcp::tool
