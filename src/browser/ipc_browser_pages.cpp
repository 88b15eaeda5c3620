/*
 * Implements IpcBrowser's operations for raw CDP, evaluation, captures, tab groups and windows,
 * uploads, tabs, page reading and navigation, act and grants. Most methods have one shape: pick a
 * PortOperation slot, encode the arguments, and build a lambda that decodes the OperationResponse
 * metadata and body against the same arguments. They then await one of the shared runners:
 * run_encoded, run_prepared, run_direct or run_grant. evaluate, upload_assign and list_tabs
 * instead find a supporting connection themselves, fill in a Completion and call complete. Grant
 * operations put off encoding to a prepare lambda that is given a CatalogCheck, and their decoders
 * also receive a version number.
 */
#include "browser/ipc_browser.hpp"

#include "browser/act.hpp"
#include "browser/capture_codec.hpp"
#include "browser/cdp.hpp"
#include "browser/development_screenshot.hpp"
#include "browser/evaluate.hpp"
#include "browser/grant.hpp"
#include "browser/ipc_browser_run.hpp"
#include "browser/page_codec.hpp"
#include "browser/tab_codec.hpp"
#include "browser/tab_groups.hpp"
#include "browser/upload.hpp"

#include <utility>

// IpcBrowser: raw CDP, evaluate, captures, tab groups and windows, upload,
// tabs, page reading and navigation, act and grants.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

// ---- Raw CDP, evaluate, captures, tab groups and windows ------------------------

BrowserTask<CdpSuccess> IpcBrowser::raw_cdp(const CallContext& ctx, CdpRequest request) {
  constexpr PortOperation slot = PortOperation::RawCdp;
  auto encoded = cdp::encode_request(request);
  // The lambda captures request by reference. request is a by-value parameter kept in this
  // coroutine frame until the co_await below returns, so the reference refers to it for that whole
  // span.
  auto decode = [&request](OperationResponse& r) { return cdp::decode_success(r.metadata, r.body, request); };
  // run_encoded is handed the encoded form as it is. Compare evaluate and navigate_tab, which test
  // their encoding here and return refused_request before any connection is sought.
  auto running = run_encoded<CdpSuccess>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<DevelopmentScreenshotSuccess> IpcBrowser::development_screenshot(
    const CallContext& ctx, DevelopmentScreenshotRequest request) {
  constexpr PortOperation slot = PortOperation::DevelopmentScreenshot;
  auto metadata = development_screenshot::encode_request(request);
  auto decode = [&request](OperationResponse& r) {
    // r.body is passed as an rvalue here, while raw_cdp passes it as an lvalue, so decode_success
    // may take the body bytes over rather than read them in place.
    return development_screenshot::decode_success(r.metadata, std::move(r.body), request);
  };
  auto running = run_encoded<DevelopmentScreenshotSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<TabGroupsSuccess> IpcBrowser::development_tab_groups(const CallContext& ctx,
                                                                 TabGroupRequest request) {
  constexpr PortOperation slot = PortOperation::DevelopmentTabGroups;
  auto prepared = tab_groups::prepare_request(request);
  // Only the kind is kept for decoding. It is copied out and captured by value, so the decoder
  // does not refer to request once prepare_request has used it.
  const TabGroupRequestKind kind = request.kind;
  auto decode = [kind](OperationResponse& r) { return tab_groups::decode_success(r.metadata, r.body, kind); };
  auto running = run_encoded<TabGroupsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<WindowsSuccess> IpcBrowser::development_windows(const CallContext& ctx, WindowsRequestKind kind,
                                                            std::int64_t window_id) {
  constexpr PortOperation slot = PortOperation::DevelopmentWindows;
  // The request is built only from kind and window_id. The same kind goes to the decoder, so the
  // answer is read as the kind of request that was sent.
  auto prepared = windows::prepare_request(kind, window_id);
  auto decode = [kind](OperationResponse& r) { return windows::decode_success(r.metadata, r.body, kind); };
  auto running = run_encoded<WindowsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<EvaluateSuccess> IpcBrowser::evaluate(const CallContext& ctx, domain::TabRef tab,
                                                  std::uint32_t generation, std::string script,
                                                  std::uint32_t timeout_ms) {
  constexpr PortOperation slot = PortOperation::Evaluate;
  // info supplies op_first, version_min and single_class(), which pick a connection whose peer
  // supports this operation, and the values put into the OperationRequest.
  const OperationInfo& info = operation_info(slot);
  auto encoded = evaluate::encode_request(tab, generation, script);
  // An encoding failure refuses the call before any connection is looked up, so nothing is
  // submitted.
  if (!encoded) co_return refused_request(slot);
  auto looking = get_supporting_connection(ctx, info.op_first, info.version_min, info.single_class());
  auto connection = co_await std::move(looking);
  // A failed connection lookup is passed on with its own error, not mapped to a refusal.
  if (!connection) co_return std::unexpected(connection.error());
  // The deadline comes from the caller's timeout_ms through requested_deadline_ms, not from
  // info.deadline_ms as in upload_assign, so a longer script timeout gives the whole operation a
  // longer deadline.
  SubmitRequest request =
      OperationRequest{info.op_first, info.version_min, evaluate::requested_deadline_ms(timeout_ms),
                       std::move(encoded->metadata), std::move(encoded->body)};
  Completion completion;
  completion.slot = slot;
  completion.rules.outcome_unknown = true;
  // A lost or undetermined answer leaves the script's effect unknown, and
  // the connection is not trusted again.
  completion.rules.evict_on_loss = true;
  // generation is captured by value and passed to decode_success, so the answer is checked against
  // the tab generation the script was sent for.
  auto decode = [generation](OperationResponse& r) {
    return evaluate::decode_success(r.metadata, r.body, generation);
  };
  auto completing = complete<EvaluateSuccess>(ctx, std::move(*connection), std::move(request), completion,
                                              std::move(decode));
  co_return co_await std::move(completing);
}

BrowserTask<ScreenshotCapture> IpcBrowser::screenshot_capture(const CallContext& ctx, domain::TabRef tab,
                                                              std::uint32_t generation,
                                                              std::uint32_t max_width,
                                                              std::uint32_t max_height) {
  constexpr PortOperation slot = PortOperation::ScreenshotCapture;
  // max_width and max_height go to both the encoder and the decoder, so the captured image is read
  // against the limits that were requested.
  auto metadata = tranche::encode_screenshot_capture(tab, generation, max_width, max_height);
  auto decode = [generation, max_width, max_height](OperationResponse& r) {
    return tranche::decode_screenshot_capture(r.metadata, std::move(r.body), generation, max_width,
                                              max_height);
  };
  auto running = run_encoded<ScreenshotCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<PdfCapture> IpcBrowser::pdf_capture(const CallContext& ctx, domain::TabRef tab,
                                                std::uint32_t generation, bool landscape,
                                                bool print_background, bool prefer_css_page_size) {
  constexpr PortOperation slot = PortOperation::PdfCapture;
  auto metadata =
      tranche::encode_pdf_capture(tab, generation, landscape, print_background, prefer_css_page_size);
  // All three flags are captured by value and given to decode_pdf_capture, so the decoder sees
  // exactly the options the request was encoded with.
  auto decode = [generation, landscape, print_background, prefer_css_page_size](OperationResponse& r) {
    return tranche::decode_pdf_capture(r.metadata, std::move(r.body), generation, landscape, print_background,
                                       prefer_css_page_size);
  };
  auto running = run_encoded<PdfCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<DownloadCapture> IpcBrowser::download_capture(const CallContext& ctx, domain::TabRef tab,
                                                          std::uint32_t generation, SnapshotId snapshot_id,
                                                          std::uint32_t reference) {
  constexpr PortOperation slot = PortOperation::DownloadCapture;
  // snapshot_id and reference go only to the encoder. The decoder is given just the generation.
  auto metadata = tranche::encode_download_capture(tab, generation, snapshot_id, reference);
  auto decode = [generation](OperationResponse& r) {
    return tranche::decode_download_capture(r.metadata, std::move(r.body), generation);
  };
  auto running = run_encoded<DownloadCapture>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Upload -------------------------------------------------------------------

BrowserTask<bool> IpcBrowser::supports_upload_assign(const CallContext& ctx) {
  // Reports support only. It asks the connection's catalog through supports() and never submits an
  // UploadAssign request.
  const OperationInfo& info = operation_info(PortOperation::SupportsUploadAssign);
  auto looking = get_peer_and_catalog(ctx);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  // A failed lookup is an error, not false. false means the peer answered but lacks the operation
  // at version_min or in the single class.
  co_return connection->supports(info.op_first, info.version_min, info.single_class());
}

BrowserTask<UploadAssignment> IpcBrowser::upload_assign(const CallContext& ctx, UploadRequest request,
                                                        ipc::v7::actor::DescriptorBodySource body) {
  constexpr PortOperation slot = PortOperation::UploadAssign;
  const OperationInfo& info = operation_info(slot);
  // Every early return below drops `body`, which closes the staged files.
  auto metadata = upload::encode_request(request);
  if (!metadata) co_return refused_request(slot);
  // The declared total must exist and equal body.total_len(). For example, if request declares 300
  // bytes but the body holds 250, the call is refused before any connection is sought, and body is
  // dropped.
  const auto declared = upload::declared_total(request);
  if (!declared || *declared != body.total_len()) co_return refused_request(slot);

  auto looking = get_supporting_connection(ctx, info.op_first, info.version_min, info.single_class());
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  // A streaming request carries the descriptor body with the metadata. It uses the fixed
  // info.deadline_ms, whatever the upload size.
  SubmitRequest streaming = StreamingRequest{info.op_first, info.version_min, info.deadline_ms,
                                             std::move(*metadata), std::move(body)};
  Completion completion;
  completion.slot = slot;
  // A lost answer leaves the assignment in doubt. A response too large to
  // take evicts the connection as it does for every other operation: the
  // browser may still be sending it, and the connection is not trusted again.
  completion.rules.outcome_unknown = true;
  // request stays in this coroutine frame until the co_await below returns, so the by-reference
  // capture refers to it while complete runs.
  auto decode = [&request](OperationResponse& r) {
    return upload::decode_success(r.metadata, r.body, request);
  };
  auto completing = complete<UploadAssignment>(ctx, std::move(*connection), std::move(streaming), completion,
                                               std::move(decode));
  co_return co_await std::move(completing);
}

// ---- Tabs ---------------------------------------------------------------------

BrowserTask<std::vector<TabRecord>> IpcBrowser::query_tabs(const CallContext& ctx, std::uint8_t scope) {
  constexpr PortOperation slot = PortOperation::QueryTabs;
  auto decode = [scope](OperationResponse& r) {
    return tranche::decode_tabs_query(r.metadata, r.body, scope);
  };
  // prepare_request turns the encoded scope into a PreparedRequest carrying operation, version,
  // class and the outcome_unknown flag. run_prepared takes it whole, where list_tabs opens it up
  // by hand.
  PreparedRequest prepared = prepare_request(slot, tranche::encode_tabs_query(scope));
  auto running = run_prepared<std::vector<TabRecord>>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<TabCreateSuccess> IpcBrowser::create_tab_with_options(const CallContext& ctx, std::string url,
                                                                  std::uint8_t background) {
  constexpr PortOperation slot = PortOperation::CreateTabWithOptions;
  // url and background are encoded together. The decoder takes neither, so the created tab is read
  // only from the response.
  auto metadata = tranche::encode_tabs_create(url, background);
  auto decode = [](OperationResponse& r) { return tranche::decode_tabs_create(r.metadata, r.body); };
  auto running = run_encoded<TabCreateSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::close_tab(const CallContext& ctx, domain::TabRef tab) {
  constexpr PortOperation slot = PortOperation::CloseTab;
  auto decode = [](OperationResponse& r) { return tranche::decode_tabs_close(r.metadata, r.body); };
  // CloseTab yields no value. decode_tabs_close only has to accept or refuse the answer.
  PreparedRequest prepared = prepare_request(slot, tranche::encode_tabs_close(tab));
  auto running = run_prepared<void>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<domain::TabRef> IpcBrowser::create_tab(const CallContext& ctx) {
  // The flag given to rules_with is the one list_tabs takes from prepared.outcome_unknown.
  // create_tab and navigate_tab set it, and read_page clears it.
  FailureRules rules = rules_with(true);
  // operation_error is replaced so that an operation failure is reported through create_tab_error
  // rather than the default mapping.
  rules.operation_error = create_tab_error;
  auto decode = [](OperationResponse& r) { return codec::decode_create_tab_success(r.metadata, r.body); };
  // CreateTab sends empty metadata. No field of the request varies.
  Bytes metadata;
  auto running = run_direct<domain::TabRef>(ctx, PortOperation::CreateTab, std::move(metadata), rules,
                                            std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<domain::TabRef>> IpcBrowser::list_tabs(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ListTabs;
  // ListTabs has no payload. prepare_request still fills in operation, version, class and
  // outcome_unknown, which are used just below.
  PreparedRequest prepared = prepare_request(slot, {});
  auto looking =
      get_supporting_connection(ctx, prepared.operation, prepared.version, prepared.operation_class);
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  Completion completion;
  completion.slot = slot;
  completion.rules = rules_with(prepared.outcome_unknown);
  // In this file only list_tabs sets evict_closed_after_failure.
  completion.evict_closed_after_failure = true;
  auto decode = [](OperationResponse& r) { return codec::decode_tabs_list_success(r.metadata, r.body); };
  // plain_request converts the PreparedRequest into the SubmitRequest that complete takes, because
  // this path calls complete directly instead of run_prepared.
  SubmitRequest submit = plain_request(std::move(prepared));
  auto completing = complete<std::vector<domain::TabRef>>(ctx, std::move(*connection), std::move(submit),
                                                          completion, std::move(decode));
  co_return co_await std::move(completing);
}

// ---- Page reading and navigation --------------------------------------------------

BrowserTask<NavigationSuccess> IpcBrowser::commit_navigation(const CallContext& ctx, domain::TabRef tab,
                                                             std::uint32_t generation, std::uint8_t kind,
                                                             std::uint8_t level, std::string url) {
  constexpr PortOperation slot = PortOperation::CommitNavigation;
  auto metadata = tranche::encode_navigation_commit(tab, generation, kind, level, url);
  // level is captured along with generation, because the decoder reads the commit answer against
  // both.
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
  // condition and timeout_ms are given to the decoder, so the WaitOutcome is read for the
  // condition that was asked for. duration_ms and text go only to the encoder.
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
  // kind selects how the content answer is decoded. options and selector go only to the encoder.
  auto decode = [kind, generation](OperationResponse& r) {
    return tranche::decode_content_read(r.metadata, r.body, kind, generation);
  };
  auto running = run_encoded<ContentReadSuccess>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::navigate_tab(const CallContext& ctx, domain::TabRef tab, std::string url) {
  constexpr PortOperation slot = PortOperation::NavigateTab;
  auto metadata = codec::encode_navigate_request(tab, url);
  // If the tab and url cannot be encoded, the call is refused before any connection is sought.
  if (!metadata) co_return refused_request(slot);
  FailureRules rules = rules_with(true);
  // Operation failures are reported through navigate_tab_error, the same way create_tab uses
  // create_tab_error.
  rules.operation_error = navigate_tab_error;
  auto decode = [](OperationResponse& r) { return codec::decode_navigate_success(r.metadata, r.body); };
  auto running = run_direct<void>(ctx, slot, std::move(*metadata), rules, std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<PageRead> IpcBrowser::read_page(const CallContext& ctx, domain::TabRef tab) {
  // read_page passes false, unlike create_tab and navigate_tab, and reports its operation failures
  // through read_page_error.
  FailureRules rules = rules_with(false);
  rules.operation_error = read_page_error;
  auto decode = [](OperationResponse& r) { return codec::decode_read_success(r.metadata, r.body); };
  Bytes metadata = codec::encode_read_page_request(tab);
  auto running =
      run_direct<PageRead>(ctx, PortOperation::ReadPage, std::move(metadata), rules, std::move(decode));
  co_return co_await std::move(running);
}

// ---- Act --------------------------------------------------------------------------

BrowserTask<ActOutcome> IpcBrowser::act(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                                        SnapshotId snapshot_id, Act request) {
  constexpr PortOperation slot = PortOperation::PerformAct;
  // Every Act is upgraded to its v2 form before encoding, so only the v2 encoder and decoder are
  // used. upgraded is a const local in this frame, and the decode lambda captures it by reference.
  const act::ActV2 upgraded = act::upgrade_to_v2(std::move(request));
  auto metadata = act::encode_request_v2(tab, generation, snapshot_id, upgraded);
  auto decode = [&upgraded, generation](OperationResponse& r) -> tranche::Decoded<ActOutcome> {
    const auto decoded = act::decode_success_v2(r.metadata, r.body, upgraded, generation);
    // A failed v2 decode becomes tranche::refuse(). Otherwise only the ActOutcome is kept from the
    // decoded value.
    if (!decoded) return tranche::refuse();
    return decoded->outcome();
  };
  auto running = run_encoded<ActOutcome>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Grants -------------------------------------------------------------------

BrowserTask<GrantStatus> IpcBrowser::request_grant(const CallContext& ctx, GrantRequest request) {
  // Encoding happens inside prepare, which is given a CatalogCheck, so the grant request is built
  // against that check rather than in advance. request is captured by reference and lives in this
  // frame until the await returns.
  auto prepare = [&request](const CatalogCheck& check) {
    return grant::prepare_request_grant(request, check);
  };
  // The decoder is given a version number and passes it to decode_grant_status_schema, so the same
  // lambda reads the status under whichever schema version it is given.
  auto decode = [](OperationResponse& r, std::uint16_t version) {
    return grant::decode_grant_status_schema(r.metadata, r.body, version);
  };
  auto running =
      run_grant<GrantStatus>(ctx, PortOperation::RequestGrant, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<GrantStatus> IpcBrowser::grant_status(const CallContext& ctx, GrantId grant_id) {
  auto prepare = [grant_id](const CatalogCheck& check) {
    return grant::prepare_grant_status(grant_id, check);
  };
  // Unlike request_grant, the decoder also gets grant_id, so the status is decoded with the grant
  // that was asked about.
  auto decode = [grant_id](OperationResponse& r, std::uint16_t version) {
    return grant::decode_grant_status_schema(r.metadata, r.body, version, grant_id);
  };
  auto running =
      run_grant<GrantStatus>(ctx, PortOperation::GrantStatus, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<ActiveGrantRecord>> IpcBrowser::list_active_grants(const CallContext& ctx) {
  // ListActiveGrants takes no arguments. prepare depends only on the CatalogCheck.
  auto prepare = [](const CatalogCheck& check) { return grant::prepare_list_active_grants(check); };
  auto decode = [](OperationResponse& r, std::uint16_t version) {
    return grant::decode_grant_list_active_schema(r.metadata, r.body, version);
  };
  auto running = run_grant<std::vector<ActiveGrantRecord>>(ctx, PortOperation::ListActiveGrants,
                                                           std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::release_grant(const CallContext& ctx, GrantId grant_id) {
  auto prepare = [grant_id](const CatalogCheck& check) {
    return grant::prepare_release_grant(grant_id, check);
  };
  // The version is ignored. A release answer is decoded the same way whatever the version.
  auto decode = [](OperationResponse& r, std::uint16_t /*version*/) {
    return grant::decode_release_success(r.metadata, r.body);
  };
  auto running = run_grant<void>(ctx, PortOperation::ReleaseGrant, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
