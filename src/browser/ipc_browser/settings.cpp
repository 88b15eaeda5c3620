/*
 * Sends plain and typed settings operations. The plain one encodes and submits through
 * run_encoded. The typed one first fetches the peer and its catalog, lets choose_typed_schema pick
 * a schema version from what that peer offers, and encodes with that version. It gives the same
 * version to the decoder, so the request and its answer share one schema.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/settings.hpp"

#include <utility>

// The operations of IpcBrowser for the settings operation, plain and typed.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<SettingsResponse> IpcBrowser::settings(const CallContext& ctx, SettingsRequest request) {
  constexpr PortOperation slot = PortOperation::Settings;
  auto prepared = settings::prepare_request(request);
  // request is captured by reference; it lives in this coroutine's frame while run_encoded is
  // awaited.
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
  auto connection = co_await std::move(looking);
  if (!connection) co_return std::unexpected(connection.error());
  const auto schema = settings::choose_typed_schema(request, connection->catalog_check());
  // With no usable schema the call ends with choose_typed_schema's own error, before any request
  // is encoded.
  if (!schema) co_return std::unexpected(schema.error());
  auto prepared = settings::prepare_typed_request(request, *schema);
  const std::uint16_t chosen = *schema;
  auto decode = [&request, chosen](OperationResponse& r) {
    return settings::decode_typed_success(r.metadata, r.body, request, chosen);
  };
  auto running = run_encoded<TypedSettingsResponse>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
