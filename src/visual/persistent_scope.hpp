#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "domain/ids.hpp"
#include "visual/emulation.hpp"
#include "visual/raw.hpp"

// The connection's persistent raw-CDP scope, pages prepared in it with their
// stored emulation, and the emulate operation that changes that emulation.
namespace tovrin_mcp::visual {

// The id of the persistent scope: built on first use, checked with one
// command on every later use, rebuilt under a new id only when the check
// fails with a CDP protocol error. Holds `inner` across its commands.
[[nodiscard]] asio::awaitable<VisualResult<domain::Bytes16>> persistent_scope(const VisualContext& ctx);

// The tab bound to a page id in the page registry; nothing is sent.
[[nodiscard]] asio::awaitable<VisualResult<domain::TabRef>> resolve_page(const VisualContext& ctx,
                                                                         std::uint32_t page);

struct PersistentPage {
  domain::Bytes16 scope{};
  domain::TabRef tab;
};

// The page's tab and the scope id, the page's stored emulation applied the
// first time the page is used in the scope.
[[nodiscard]] asio::awaitable<VisualResult<PersistentPage>> persistent_page(const VisualContext& ctx,
                                                                            std::uint32_t page);

// The CDP target id of the page's tab, as the browser reports it.
[[nodiscard]] asio::awaitable<VisualResult<std::string>> visual_target_id(const VisualContext& ctx,
                                                                          std::uint32_t page);

// Sends the commands of one emulation group to the page.
[[nodiscard]] asio::awaitable<VisualResult<void>> apply_key(const VisualContext& ctx, domain::Bytes16 scope,
                                                            domain::TabRef tab, EmulationKey key,
                                                            const Emulation& emulation);

// Checks the options, applies the groups they name, stores and returns the
// page's settings.
[[nodiscard]] asio::awaitable<VisualResult<nlohmann::json>> visual_emulate(const VisualContext& ctx,
                                                                           std::uint32_t page,
                                                                           nlohmann::json options);

}  // namespace tovrin_mcp::visual
