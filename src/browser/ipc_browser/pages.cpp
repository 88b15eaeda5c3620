/*
 * Commits navigations, waits on page conditions, takes accessibility snapshots, reads content,
 * navigates tabs and reads pages. The first four encode with the tranche codecs and run through
 * run_encoded; their decoders also receive values from the request, such as generation, level,
 * condition or kind. navigate_tab and read_page go through run_direct instead, with a FailureRules
 * table that maps browser failure codes to BrowserError values.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/pages.hpp"

#include <utility>

// The operations of IpcBrowser for page reading and navigation.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<NavigationSuccess> IpcBrowser::commit_navigation(const CallContext& ctx, domain::TabRef tab,
                                                             std::uint32_t generation, std::uint8_t kind,
                                                             std::uint8_t level, std::string url) {
  constexpr PortOperation slot = PortOperation::CommitNavigation;
  auto metadata = tranche::encode_navigation_commit(tab, generation, kind, level, url);
  // generation and level are copied into the decoder; tab, kind and url are used only for
  // encoding.
  auto decode = [generation, level](OperationResponse& r) {
    return tranche::decode_navigation_commit(r.metadata, r.body, generation, level);
  };
  auto running = run_encoded<NavigationSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<WaitOutcome> IpcBrowser::wait_for_condition(const CallContext& ctx, domain::TabRef tab,
                                                        std::uint32_t generation, WaitCondition condition,
                                                        std::uint32_t timeout_ms, std::uint32_t duration_ms,
                                                        std::string text) {
  constexpr PortOperation slot = PortOperation::WaitForCondition;
  auto metadata = tranche::encode_wait_condition(tab, generation, condition, timeout_ms, duration_ms, text);
  // The decoder gets the condition and the timeout, not the duration or the text.
  auto decode = [condition, timeout_ms](OperationResponse& r) {
    return tranche::decode_wait_condition(r.metadata, r.body, condition, timeout_ms);
  };
  auto running = run_encoded<WaitOutcome>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<AxSnapshotSuccess> IpcBrowser::snapshot_ax(const CallContext& ctx, domain::TabRef tab,
                                                       std::uint32_t generation, std::uint8_t mode,
                                                       std::uint8_t depth) {
  constexpr PortOperation slot = PortOperation::SnapshotAx;
  auto metadata = tranche::encode_ax_snapshot(tab, generation, mode, depth);
  auto decode = [generation](OperationResponse& r) {
    return tranche::decode_ax_snapshot(r.metadata, r.body, generation);
  };
  auto running = run_encoded<AxSnapshotSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<ContentReadSuccess> IpcBrowser::read_content(const CallContext& ctx, domain::TabRef tab,
                                                         std::uint32_t generation, std::uint8_t kind,
                                                         std::uint8_t options, std::string selector) {
  constexpr PortOperation slot = PortOperation::ReadContent;
  auto metadata = tranche::encode_content_read(tab, generation, kind, options, selector);
  auto decode = [kind, generation](OperationResponse& r) {
    return tranche::decode_content_read(r.metadata, r.body, kind, generation);
  };
  auto running = run_encoded<ContentReadSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::navigate_tab(const CallContext& ctx, domain::TabRef tab, std::string url) {
  constexpr PortOperation slot = PortOperation::NavigateTab;
  auto metadata = codec::encode_navigate_request(tab, url);
  // An encoder that yields nothing ends the call with the slot's refused_request error before any
  // connection is looked up.
  if (!metadata) co_return refused_request(slot);
  // outcome_unknown is true for navigation, while read_page below sets it false.
  FailureRules rules = rules_with(true);
  // navigate_tab_error keeps TargetClosed, turns InvalidUrl and UrlRefused into InvalidUrl, and
  // reduces any other code to Operation.
  rules.operation_error = navigate_tab_error;
  auto decode = [](OperationResponse& r) { return codec::decode_navigate_success(r.metadata, r.body); };
  auto running = run_direct<void>(ctx, slot, std::move(*metadata), rules, std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<PageRead> IpcBrowser::read_page(const CallContext& ctx, domain::TabRef tab) {
  FailureRules rules = rules_with(false);
  // read_page_error forwards only five known codes to map_operation_error and reports every other
  // code as Operation.
  rules.operation_error = read_page_error;
  auto decode = [](OperationResponse& r) { return codec::decode_read_success(r.metadata, r.body); };
  // encode_read_page_request yields Bytes directly, so unlike navigate_tab there is no refusal
  // branch here.
  Bytes metadata = codec::encode_read_page_request(tab);
  auto running =
      run_direct<PageRead>(ctx, PortOperation::ReadPage, std::move(metadata), rules, std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
