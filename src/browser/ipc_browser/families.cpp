/*
 * Sends one operation of a settings family to the browser and decodes its answer. The family id,
 * operation number, mutating flag and JSON arguments all go to families::prepare_request.
 * run_encoded then submits the result on the BrowserFamilyWithDispatch slot, passing the caller's
 * dispatch callback on unchanged.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/families.hpp"

#include <utility>

// The operations of IpcBrowser for the settings families.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<FamilyResponse> IpcBrowser::browser_family_with_dispatch(const CallContext& ctx,
                                                                     std::uint8_t family_id, bool mutating,
                                                                     std::uint8_t operation,
                                                                     nlohmann::json arguments,
                                                                     DispatchCallback dispatch) {
  constexpr PortOperation slot = PortOperation::BrowserFamilyWithDispatch;
  // When development_refused() holds, the call ends with Unsupported before anything is encoded or
  // sent.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto prepared = families::prepare_request(family_id, mutating, operation, arguments);
  auto decode = [operation](OperationResponse& r) {
    return families::decode_response(r.metadata, r.body, operation);
  };
  auto running =
      run_encoded<FamilyResponse>(ctx, slot, std::move(prepared), std::move(dispatch), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
