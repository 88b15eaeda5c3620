#pragma once

#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "script/host/binding.hpp"

// Network capture's entry: browser.har start, status, list, export and stop
// on the service's recordings.
namespace tovrin_mcp::script::host {

// start, status (list sends it too), export and stop.
extern const HostOperations kHarOperations;

}  // namespace tovrin_mcp::script::host
