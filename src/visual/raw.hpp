#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "broker/error.hpp"
#include "browser/cancellation.hpp"
#include "browser/records/cdp.hpp"
#include "domain/ids.hpp"
#include "visual/visual_state.hpp"

// The one road of raw CDP commands: through the tool boundary's authorized
// call to the browser client, every failure turned into one text.
namespace tovrin_mcp::visual {

template <typename T>
using VisualResult = std::expected<T, std::string>;

// The text the agent reads for a broker or browser failure (the tool
// layer's table).
using FailureText = std::string_view (*)(broker::BrokerError);

// What every visual operation works with: the broker and the connection's
// tool context (for the authorized raw CDP call and the page registry), the
// visual state, the call's cancellation and the failure texts.
struct VisualContext {
  broker::Broker& broker;
  boundary::ToolContext& tools;
  VisualState& state;
  browser::CallContext call;
  FailureText failure_text;
};

struct RawSuccess {
  nlohmann::json result;
  std::uint32_t generation = 0;  // 0 for the browser target
};

// The browser's protocol errors read "CDP error: <message>"; callers test
// this prefix.
inline constexpr std::string_view kCdpErrorPrefix = "CDP error";

// One raw CDP command in `scope`. No retry and no lock of the visual state.
[[nodiscard]] asio::awaitable<VisualResult<RawSuccess>> raw(const VisualContext& ctx, domain::Bytes16 scope,
                                                            browser::CdpTarget target,
                                                            std::string_view method, nlohmann::json params);

// Asks the browser to release `scope` and its sessions; every outcome is dropped.
[[nodiscard]] asio::awaitable<void> close_scope(const VisualContext& ctx, domain::Bytes16 scope);

}  // namespace tovrin_mcp::visual
