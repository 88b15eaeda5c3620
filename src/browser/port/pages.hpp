/*
 * Page-level operations of the browser port. The current forms all take a tab and the page
 * generation the caller expects, and each result reports a generation back; a successful
 * navigation reports the request's generation plus one. navigate_tab and read_page take only the
 * tab.
 */
#pragma once

// The pages family of BrowserPort: navigation, waiting, reading and the
// accessibility snapshot of one tab at one page generation.

#include "browser/port/result.hpp"
#include "browser/records/pages.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <string>

namespace tovrin_mcp::browser {

class PagesPort {
 public:
  virtual ~PagesPort() = default;

  // kind is one of the kNavigate constants, 1 to 4, and level is a navigation level such as
  // kNavigationLevelComplete (3).
  virtual BrowserTask<NavigationSuccess> commit_navigation(const CallContext& ctx, domain::TabRef tab,
                                                           std::uint32_t generation, std::uint8_t kind,
                                                           std::uint8_t level, std::string url) = 0;
  virtual BrowserTask<WaitOutcome> wait_for_condition(const CallContext& ctx, domain::TabRef tab,
                                                      std::uint32_t generation, WaitCondition condition,
                                                      std::uint32_t timeout_ms, std::uint32_t duration_ms,
                                                      std::string text) = 0;
  // mode is kSnapshotModeFull (1) or kSnapshotModeInteractive (2). The snapshot_id in the result
  // is what later act, download and upload calls name element references against.
  virtual BrowserTask<AxSnapshotSuccess> snapshot_ax(const CallContext& ctx, domain::TabRef tab,
                                                     std::uint32_t generation, std::uint8_t mode,
                                                     std::uint8_t depth) = 0;
  // kind is one of kContentMarkdown to kContentConsole, 1 to 4. options must keep the bit rules
  // beside kContentOptionSelector; for example, text with a selector passes 1.
  virtual BrowserTask<ContentReadSuccess> read_content(const CallContext& ctx, domain::TabRef tab,
                                                       std::uint32_t generation, std::uint8_t kind,
                                                       std::uint8_t options, std::string selector) = 0;
  // The older, directly submitted forms.
  virtual BrowserTask<void> navigate_tab(const CallContext& ctx, domain::TabRef tab, std::string url) = 0;
  // Unlike read_content, this takes no generation and returns a PageRead.
  virtual BrowserTask<PageRead> read_page(const CallContext& ctx, domain::TabRef tab) = 0;
};

}  // namespace tovrin_mcp::browser
