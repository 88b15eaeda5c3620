#pragma once

// The JSON objects the windows and tab_groups tools report, with tabs shown
// as page ids. The caller holds the session lock while it builds them.

#include <expected>

#include "domain/json.hpp"

#include "boundary/page_registry.hpp"
#include "broker/error.hpp"
#include "browser/records/tab_groups.hpp"

namespace tovrin_mcp::boundary {

// {"active", "pages", "tabCount", "type": "normal", "visible", "windowId"}.
// Tabs without a page id are left out of "pages" but counted in "tabCount".
[[nodiscard]] nlohmann::json window_output(const browser::WindowRecord& window, const PageRegistry& registry);

// {"collapsed", "color", "groupId", "pages", "title"}. A tab without a page id
// is given the next one; when none can be made the build fails with the
// browser client's Operation case, keeping the ids bound before it.
[[nodiscard]] std::expected<nlohmann::json, broker::BrokerError> tab_group_output(
    const browser::TabGroupRecord& group, PageRegistry& registry);

}  // namespace tovrin_mcp::boundary
