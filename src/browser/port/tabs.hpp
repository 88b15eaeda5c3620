/*
 * Tab, window and tab-group operations on the browser port, with tabs named by domain::TabRef.
 * Querying, creating and closing tabs are the main operations. The group and window calls exist
 * only in development configurations.
 */
#pragma once

// The tabs, windows and tab groups family of BrowserPort.

#include "browser/port/result.hpp"
#include "browser/records/tab_groups.hpp"
#include "browser/records/tabs.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tovrin_mcp::browser {

class TabsPort {
 public:
  virtual ~TabsPort() = default;

  // scope is kTabScopeAll (1) or kTabScopeActive (2). Each record carries an ownership code from 1
  // to 3.
  virtual BrowserTask<std::vector<TabRecord>> query_tabs(const CallContext& ctx, std::uint8_t scope) = 0;
  // background is passed as a byte, not a bool. The new tab's record starts at generation 1.
  virtual BrowserTask<TabCreateSuccess> create_tab_with_options(const CallContext& ctx, std::string url,
                                                                std::uint8_t background) = 0;
  virtual BrowserTask<void> close_tab(const CallContext& ctx, domain::TabRef tab) = 0;
  // The older, directly submitted forms.
  virtual BrowserTask<domain::TabRef> create_tab(const CallContext& ctx) = 0;
  // Yields only tab references, with none of the url, title or generation that query_tabs reports.
  virtual BrowserTask<std::vector<domain::TabRef>> list_tabs(const CallContext& ctx) = 0;
  // Development configurations only.
  virtual BrowserTask<TabGroupsSuccess> development_tab_groups(const CallContext& ctx,
                                                               TabGroupRequest request) = 0;
  virtual BrowserTask<WindowsSuccess> development_windows(const CallContext& ctx, WindowsRequestKind kind,
                                                          std::int64_t window_id) = 0;
};

}  // namespace tovrin_mcp::browser
