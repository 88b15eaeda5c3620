#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "script/host/context.hpp"

// What binds an SDK family to the server: the row of the host-call router's
// table (router.cpp) and the one shape every family handler has.
namespace tovrin_mcp::script::host {

struct FamilyBinding;

// One SDK call of a family: the row that chose the handler and the request
// as the script sent it. `ctx` outlives the call.
using FamilyHandler = asio::awaitable<HostOutcome> (*)(const HostCallContext& ctx, const FamilyBinding& binding,
                                                       HostCallRequest request);

struct FamilyBinding {
  // The family name the SDK sends, matched byte for byte.
  std::string_view family;
  FamilyHandler handler;
  // The page tool the handler runs, for the families that run one.
  std::string_view tool = {};
  // The answer is the text of the tool's first text item, not its
  // structured content.
  bool text_result = false;
  // A raw CDP family: its calls are counted as raw CDP in the run, and the
  // scope-limit marker it fails with becomes the run's own text.
  bool raw_cdp = false;
  // When set, the family is closed with this text, before its operation is
  // read, unless the service is unrestricted. The families that gate later
  // (after matching their operation) do it themselves.
  std::string_view gate = {};
};

}  // namespace tovrin_mcp::script::host
