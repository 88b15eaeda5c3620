#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "script/host/context.hpp"

// The host-call router: the one place where an SDK call's family meets the
// server's operations. It matches the family exactly against 25 names,
// closes the unrestricted gate where a family has one, and hands the call to
// the family's handler. It keeps nothing between calls.
namespace tovrin_mcp::script::host {

enum class SdkFamily : std::uint8_t {
  Pages,
  Read,
  Grep,
  Wait,
  Upload,
  Download,
  Capture,
  Windows,
  TabGroups,
  Observe,
  Input,
  Navigation,
  Pdf,
  Evaluate,
  Cdp,
  CdpJsonForPage,
  Family,
  Settings,
  History,
  Bookmarks,
  Extensions,
  Profiles,
  Crawl,
  Har,
  Visual,
};

// The family named exactly `name` (byte for byte, no case folding).
[[nodiscard]] std::optional<SdkFamily> match_family(std::string_view name);

// One SDK call to its handler's outcome. `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> dispatch(const HostCallContext& ctx, HostCallRequest request);

}  // namespace tovrin_mcp::script::host
