#pragma once

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "script/host/binding.hpp"

// The pages family: list, byKey, newPage, close and getInfo, through the
// tabs tool and the connection's page registry, so page ids and tab keys are
// the ones the agent sees.
namespace tovrin_mcp::script::host {

// The pages of a tabs list output (consumed): each page object with its
// "page" key renamed "pageId"; an empty array when "pages" is no array.
[[nodiscard]] nlohmann::json sdk_pages(nlohmann::json output);

// list, byKey, newPage, close and getInfo.
extern const HostOperations kPagesOperations;

}  // namespace tovrin_mcp::script::host
