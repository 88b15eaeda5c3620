#pragma once

// The bridge between page ids and the browser's document generations, used
// by every page tool: resolve a page to its tab and a known generation,
// recover a lost generation from the browser's tab list, forget one that can
// no longer be trusted, run evaluate with one refresh-and-retry, and send raw
// CDP and settings-family operations with the tool context's caller.
//
// No state of its own. The session lock is taken only for the short registry
// steps and never across a broker call; between the steps another task may
// change the registry, so every step that stores a generation checks first
// that the page still names the same tab.
//
// The caller keeps the broker, the tool context and the call context alive
// until the operation completes.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "boundary/page_registry.hpp"
#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"

namespace tovrin_mcp::boundary {

struct PageTarget {
  domain::TabRef tab;
  std::uint32_t generation = 0;
  friend bool operator==(const PageTarget&, const PageTarget&) = default;
};

// AuthorizationDenied reads as UnknownPage: the browser refuses a tab it no
// longer lets this session see, which to the agent is a stale page id.
[[nodiscard]] broker::BrokerError fold_authorization_denied(broker::BrokerError error);

// The page's tab and generation, recovering an unknown generation from the
// browser. UnknownPage for an unbound page id.
[[nodiscard]] broker::BrokerTask<PageTarget> page_generation(broker::Broker& broker, ToolContext& tools,
                                                             const browser::CallContext& ctx, PageId page);

// Refreshes the generation from the browser's tab list and returns it. On any
// failure the page's generation is left unknown: UnknownPage when the tab is
// gone or the page now names another tab, else the broker's failure, folded.
[[nodiscard]] broker::BrokerTask<std::uint32_t> recover_page_generation(broker::Broker& broker,
                                                                        ToolContext& tools,
                                                                        const browser::CallContext& ctx,
                                                                        PageId page, domain::TabRef tab);

// Looks the tab up in the browser's list of every eligible tab and stores its
// generation: true when stored, false when the list lacks the tab or the page
// no longer names it. The broker's failure is returned unfolded.
[[nodiscard]] broker::BrokerTask<bool> refresh_page_generation(broker::Broker& broker, ToolContext& tools,
                                                               const browser::CallContext& ctx, PageId page,
                                                               domain::TabRef tab);

// Forgets the page's generation (and moves its epoch on). Always done, even
// for a cancelled call.
[[nodiscard]] asio::awaitable<void> mark_page_generation_unknown(ToolContext& tools, PageId page);

// The evaluate tool's browser call: one refresh and one retry after
// DocumentChanged; TransportOutcomeUnknown leaves the generation unknown. The
// generation the script ran in is stored on success.
[[nodiscard]] broker::BrokerTask<browser::EvaluateSuccess> canonical_evaluate(broker::Broker& broker,
                                                                              ToolContext& tools,
                                                                              const browser::CallContext& ctx,
                                                                              PageId page, std::string code,
                                                                              std::uint32_t timeout_ms);

// Broker::raw_cdp with the tool context's caller; no retry, no generations.
[[nodiscard]] broker::BrokerTask<browser::CdpSuccess> raw_cdp(broker::Broker& broker, ToolContext& tools,
                                                              const browser::CallContext& ctx,
                                                              browser::CdpRequest request);

// Broker::browser_family_with_dispatch with the tool context's caller: the
// broker's checks, then the browser client, which runs `dispatch` just
// before it submits a mutation.
[[nodiscard]] broker::BrokerTask<browser::FamilyResponse> browser_family_with_dispatch(
    broker::Broker& broker, ToolContext& tools, const browser::CallContext& ctx, std::uint8_t family_id,
    bool mutating, std::uint8_t operation, nlohmann::json payload, browser::DispatchCallback dispatch);

}  // namespace tovrin_mcp::boundary
