/*
 * Runs IpcBrowser operations for settings, history, extensions, developer mode, profiles,
 * bookmarks and the settings families. Each method encodes its request with a wire module and
 * submits it through run_encoded or run_prepared, with a decode lambda that turns the answer's
 * metadata and body into the result. Most methods first check development_refused() and end with
 * Unsupported if it holds. Plain settings, typed settings, URL deletion, history search and
 * history query skip that check. Methods ending in _with_dispatch take a DispatchCallback, which
 * their plain forms replace with a no-op lambda.
 */
#include "browser/ipc_browser.hpp"

#include "browser/bookmarks.hpp"
#include "browser/extensions.hpp"
#include "browser/families.hpp"
#include "browser/history.hpp"
#include "browser/ipc_browser_run.hpp"
#include "browser/settings.hpp"

#include <utility>

// IpcBrowser: settings, history, extensions and profiles, bookmarks and the
// settings families.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

// ---- Settings -----------------------------------------------------------------

BrowserTask<SettingsResponse> IpcBrowser::settings(const CallContext& ctx, SettingsRequest request) {
  constexpr PortOperation slot = PortOperation::Settings;
  // If settings::prepare_request fails, run_encoded ends the call with the slot's refused_request
  // error.
  auto prepared = settings::prepare_request(request);
  // request is captured by reference; it lives in this coroutine's frame, which stays alive while
  // run_encoded is awaited.
  auto decode = [&request](OperationResponse& r) {
    return settings::decode_success(r.metadata, r.body, request);
  };
  auto running = run_encoded<SettingsResponse>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<TypedSettingsResponse> IpcBrowser::typed_settings(const CallContext& ctx,
                                                              TypedSettingsRequest request) {
  constexpr PortOperation slot = PortOperation::TypedSettings;
  // The schema follows what the browser at hand offers.
  auto looking = get_peer_and_catalog(ctx);
  // The connection is fetched here only to read its catalog; submission still goes through
  // run_encoded.
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  // choose_typed_schema picks the schema version from the request and the peer's catalog; its
  // error ends the call before encoding.
  const auto schema = settings::choose_typed_schema(request, connection->catalog_check());
  if (!schema) co_return std::unexpected(schema.error());
  auto prepared = settings::prepare_typed_request(request, *schema);
  // The chosen version goes to both the encoder and the decoder, so the answer is read in the
  // schema it was asked in.
  const std::uint16_t chosen = *schema;
  auto decode = [&request, chosen](OperationResponse& r) {
    return settings::decode_typed_success(r.metadata, r.body, request, chosen);
  };
  auto running = run_encoded<TypedSettingsResponse>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

// ---- History ------------------------------------------------------------------

BrowserTask<void> IpcBrowser::history_delete_url(const CallContext& ctx, DeleteByUrl request) {
  // The no-op lambda stands in for the dispatch step, so URL deletion is carried out only in the
  // dispatch form.
  DispatchCallback none = [] {};
  auto running = history_delete_url_with_dispatch(ctx, std::move(request), std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_url_with_dispatch(const CallContext& ctx, DeleteByUrl request,
                                                               DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::HistoryDeleteUrlWithDispatch;
  // A failed encode is turned into a refusal inside run_encoded, not here.
  auto encoded = history_control::encode_request(request);
  auto decode = [](OperationResponse& r) { return history_control::decode_success(r.metadata, r.body); };
  auto running = run_encoded<void>(ctx, slot, std::move(encoded), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<HistoryEntry>> IpcBrowser::history_search(const CallContext& ctx,
                                                                  HistorySearchRequest request) {
  constexpr PortOperation slot = PortOperation::HistorySearch;
  auto encoded = history_search::encode_request(request);
  // Search answers decode with history::decode_success, the same decoder history_query uses.
  auto decode = [](OperationResponse& r) { return history::decode_success(r.metadata, r.body); };
  auto running = run_encoded<std::vector<HistoryEntry>>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<HistoryRangePreview> IpcBrowser::history_preview_delete_range(
    const CallContext& ctx, HistoryRangePreviewRequest request) {
  constexpr PortOperation slot = PortOperation::HistoryPreviewDeleteRange;
  // Range deletion is gated by development_refused(); URL deletion is not.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto metadata = history_range::encode_preview_delete_range_request(request);
  // The decoder gets the original request alongside the answer.
  auto decode = [&request](OperationResponse& r) {
    return history_range::decode_preview_delete_range_success(r.metadata, r.body, request);
  };
  auto running = run_encoded<HistoryRangePreview>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_range(const CallContext& ctx, PreviewToken token) {
  DispatchCallback none = [] {};
  // Forwards with a no-op callback to the dispatch form, which does the gating and the encoding.
  auto running = history_delete_range_with_dispatch(ctx, token, std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::history_delete_range_with_dispatch(const CallContext& ctx, PreviewToken token,
                                                                 DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::HistoryDeleteRangeWithDispatch;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  // Only the token from an earlier preview is encoded; the range itself is not sent again.
  auto metadata = history_range::encode_delete_range_request(token);
  auto decode = [token](OperationResponse& r) {
    return history_range::decode_delete_range_success(r.metadata, r.body, token);
  };
  auto running = run_encoded<void>(ctx, slot, std::move(metadata), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<HistoryEntry>> IpcBrowser::history_query(const CallContext& ctx,
                                                                 std::uint16_t max_results) {
  constexpr PortOperation slot = PortOperation::HistoryQuery;
  // max_results is encoded into the metadata and is not given to the decoder.
  auto metadata = history::encode_query_request(max_results);
  auto decode = [](OperationResponse& r) { return history::decode_success(r.metadata, r.body); };
  auto running = run_encoded<std::vector<HistoryEntry>>(ctx, slot, std::move(metadata), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Extensions and profiles --------------------------------------------------

BrowserTask<ExtensionsSuccess> IpcBrowser::extensions_list(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ExtensionsList;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) { return extensions::decode_success(r.metadata, r.body); };
  // extensions::encode_request takes no arguments and its output goes straight to prepare_request,
  // so this path has no refusal branch.
  PreparedRequest prepared = prepare_request(slot, extensions::encode_request());
  auto running = run_prepared<ExtensionsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<bool> IpcBrowser::developer_mode_get(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::DeveloperModeGet;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  // Get and set share decode_get_or_set_success, so both return the same bool form.
  auto decode = [](OperationResponse& r) {
    return developer_mode::decode_get_or_set_success(r.metadata, r.body);
  };
  PreparedRequest prepared = prepare_request(slot, developer_mode::encode_get_request());
  auto running = run_prepared<bool>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<bool> IpcBrowser::developer_mode_set(const CallContext& ctx, bool enabled) {
  constexpr PortOperation slot = PortOperation::DeveloperModeSet;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) {
    return developer_mode::decode_get_or_set_success(r.metadata, r.body);
  };
  // enabled is the only input encoded; the answer is decoded as for developer_mode_get.
  PreparedRequest prepared = prepare_request(slot, developer_mode::encode_set_request(enabled));
  auto running = run_prepared<bool>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::extension_state_mutation(const CallContext& ctx,
                                                       ExtensionStateRequest request) {
  constexpr PortOperation slot = PortOperation::ExtensionStateMutation;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  // This encoder takes the request and may fail, so the call goes through run_encoded, which
  // refuses a failed encode before submitting.
  auto encoded = developer_mode::encode_state_mutation_request(request);
  auto decode = [](OperationResponse& r) {
    return developer_mode::decode_state_mutation_success(r.metadata, r.body);
  };
  auto running = run_encoded<void>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<InstallResult> IpcBrowser::install_packed(const CallContext& ctx, InstallPackedRequest request) {
  constexpr PortOperation slot = PortOperation::InstallPacked;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  // Packed install and unpacked load share extension_install::encode_request for their two request
  // types and tell the decoder which kind was asked through InstallKind.
  auto encoded = extension_install::encode_request(request);
  auto decode = [](OperationResponse& r) {
    return extension_install::decode_success(r.metadata, r.body, extension_install::InstallKind::Packed);
  };
  auto running = run_encoded<InstallResult>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<InstallResult> IpcBrowser::load_unpacked(const CallContext& ctx, LoadUnpackedRequest request) {
  constexpr PortOperation slot = PortOperation::LoadUnpacked;
  // The flow matches install_packed; only the request type and the InstallKind given to the
  // decoder differ.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto encoded = extension_install::encode_request(request);
  auto decode = [](OperationResponse& r) {
    return extension_install::decode_success(r.metadata, r.body, extension_install::InstallKind::Unpacked);
  };
  auto running = run_encoded<InstallResult>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<ProfileRecord>> IpcBrowser::profiles_list(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ProfilesList;
  // Profile listing is gated like the other development operations and sends only what
  // profiles::encode_request yields.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) { return profiles::decode_success(r.metadata, r.body); };
  PreparedRequest prepared = prepare_request(slot, profiles::encode_request());
  auto running = run_prepared<std::vector<ProfileRecord>>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

// ---- Bookmarks and settings families ---------------------------------------------

BrowserTask<BookmarksOutcome> IpcBrowser::bookmarks(const CallContext& ctx, BookmarksRequest request) {
  // Forwards with a no-op callback to the dispatch form, which holds the gate and the encoding.
  DispatchCallback none = [] {};
  auto running = bookmarks_with_dispatch(ctx, std::move(request), std::move(none));
  co_return co_await std::move(running);
}

BrowserTask<BookmarksOutcome> IpcBrowser::bookmarks_with_dispatch(const CallContext& ctx,
                                                                  BookmarksRequest request,
                                                                  DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::BookmarksWithDispatch;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto prepared = bookmarks::prepare_request(request);
  // The decoder is given the request too, captured by reference from this coroutine's frame.
  auto decode = [&request](OperationResponse& r) {
    return bookmarks::decode_success(r.metadata, r.body, request);
  };
  auto running =
      run_encoded<BookmarksOutcome>(ctx, slot, std::move(prepared), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<FamilyResponse> IpcBrowser::browser_family_with_dispatch(const CallContext& ctx,
                                                                     std::uint8_t family_id, bool mutating,
                                                                     std::uint8_t operation,
                                                                     nlohmann::json arguments,
                                                                     DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::BrowserFamilyWithDispatch;
  // A refused development run ends with Unsupported before the family request is encoded.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto prepared = families::prepare_request(family_id, mutating, operation, arguments);
  // Only the operation number reaches the decoder; family_id, mutating and arguments are used just
  // for encoding.
  auto decode = [operation](OperationResponse& r) {
    return families::decode_response(r.metadata, r.body, operation);
  };
  auto running =
      run_encoded<FamilyResponse>(ctx, slot, std::move(prepared), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
