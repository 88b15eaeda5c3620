/*
 * Requests, checks, lists and releases grants, each as a prepare lambda and a decode lambda handed
 * to run_grant. The prepare lambda receives the catalog check of the connection run_grant found,
 * so the encoder can match what that peer offers. The decode lambda receives the schema version
 * carried by the prepared request, so the answer is read in the schema it was asked in.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/grants.hpp"

#include <utility>

// The operations of IpcBrowser for grants.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<GrantStatus> IpcBrowser::request_grant(const CallContext& ctx, GrantRequest request) {
  // Capturing request by reference holds because request lives in this coroutine's frame, which
  // stays alive while run_grant is awaited below.
  auto prepare = [&request](const CatalogCheck& check) {
    return grant::prepare_request_grant(request, check);
  };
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
  auto decode = [grant_id](OperationResponse& r, std::uint16_t version) {
    // Besides the version, the decoder is given the grant_id that was asked about.
    return grant::decode_grant_status_schema(r.metadata, r.body, version, grant_id);
  };
  auto running =
      run_grant<GrantStatus>(ctx, PortOperation::GrantStatus, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<std::vector<ActiveGrantRecord>> IpcBrowser::list_active_grants(const CallContext& ctx) {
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
  // The version is ignored here: release success is decoded from the metadata and body alone.
  auto decode = [](OperationResponse& r, std::uint16_t /*version*/) {
    return grant::decode_release_success(r.metadata, r.body);
  };
  auto running = run_grant<void>(ctx, PortOperation::ReleaseGrant, std::move(prepare), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
