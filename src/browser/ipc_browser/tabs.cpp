/*
 * Queries, creates, closes and lists tabs. query_tabs and close_tab pass encoder output straight
 * to prepare_request and run_prepared. create_tab_with_options goes through run_encoded, so a
 * failed encode is refused. create_tab uses run_direct with its own failure table. list_tabs
 * builds its run from prepare_request, get_supporting_connection and complete.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/tabs.hpp"

#include <utility>

// The operations of IpcBrowser for tabs.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<std::vector<TabRecord>> IpcBrowser::query_tabs(const CallContext& ctx, std::uint8_t scope) {
  constexpr PortOperation slot = PortOperation::QueryTabs;
  // scope goes to the decoder as well as to the encoder.
  auto decode = [scope](OperationResponse& r) {
    return tranche::decode_tabs_query(r.metadata, r.body, scope);
  };
  PreparedRequest prepared = prepare_request(slot, tranche::encode_tabs_query(scope));
  auto running = run_prepared<std::vector<TabRecord>>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<TabCreateSuccess> IpcBrowser::create_tab_with_options(const CallContext& ctx, std::string url,
                                                                  std::uint8_t background) {
  constexpr PortOperation slot = PortOperation::CreateTabWithOptions;
  auto metadata = tranche::encode_tabs_create(url, background);
  auto decode = [](OperationResponse& r) { return tranche::decode_tabs_create(r.metadata, r.body); };
  auto running = run_encoded<TabCreateSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::close_tab(const CallContext& ctx, domain::TabRef tab) {
  constexpr PortOperation slot = PortOperation::CloseTab;
  auto decode = [](OperationResponse& r) { return tranche::decode_tabs_close(r.metadata, r.body); };
  PreparedRequest prepared = prepare_request(slot, tranche::encode_tabs_close(tab));
  auto running = run_prepared<void>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<domain::TabRef> IpcBrowser::create_tab(const CallContext& ctx) {
  // outcome_unknown is true, and create_tab_error keeps TargetClosed while reducing every other
  // failure code to Operation.
  FailureRules rules = rules_with(true);
  rules.operation_error = create_tab_error;
  auto decode = [](OperationResponse& r) { return codec::decode_create_tab_success(r.metadata, r.body); };
  // The request carries empty metadata.
  Bytes metadata;
  auto running = run_direct<domain::TabRef>(ctx, PortOperation::CreateTab, std::move(metadata), rules,
                                            std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<domain::TabRef>> IpcBrowser::list_tabs(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ListTabs;
  PreparedRequest prepared = prepare_request(slot, {});
  // The connection must support the prepared operation code, version and class, so a peer lacking
  // this operation fails here before anything is sent.
  auto looking =
      get_supporting_connection(ctx, prepared.operation, prepared.version, prepared.operation_class);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  Completion completion;
  completion.slot = slot;
  // outcome_unknown is copied now because plain_request below keeps only operation, version,
  // deadline, metadata and body.
  completion.rules = rules_with(prepared.outcome_unknown);
  // After a failed submit or a failed decode, the connection is checked and evicted if it has
  // closed.
  completion.evict_closed_after_failure = true;
  auto decode = [](OperationResponse& r) { return codec::decode_tabs_list_success(r.metadata, r.body); };
  SubmitRequest submit = plain_request(std::move(prepared));
  auto completing = complete<std::vector<domain::TabRef>>(ctx, std::move(*connection), std::move(submit),
                                                          completion, std::move(decode));
  co_return co_await std::move(completing);
}

}  // namespace tovrin_mcp::browser
