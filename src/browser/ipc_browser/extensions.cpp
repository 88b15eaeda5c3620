/*
 * Handles extensions, developer mode and profiles; each operation is refused with Unsupported up
 * front when development_refused() reports true. Listing extensions and profiles and reading or
 * setting developer mode build their request with prepare_request and run it through run_prepared,
 * while the state mutation and both install kinds go through run_encoded, where an encoder's
 * refusal fails before any connection is looked up. None of these passes a dispatch callback.
 */
#include "browser/ipc_browser.hpp"

#include "browser/ipc_browser/run.hpp"
#include "browser/wire/extensions.hpp"

#include <utility>

// The operations of IpcBrowser for extensions and profiles.

namespace tovrin_mcp::browser {

using namespace ipc_browser_detail;

BrowserTask<ExtensionsSuccess> IpcBrowser::extensions_list(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::ExtensionsList;
  // The check comes first, so a refused call encodes nothing and never connects.
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  auto decode = [](OperationResponse& r) { return extensions::decode_success(r.metadata, r.body); };
  // run_prepared submits through submit_prepared, which does the catalog check and then the
  // cancellable send, and decodes the answer with finish.
  PreparedRequest prepared = prepare_request(slot, extensions::encode_request());
  auto running = run_prepared<ExtensionsSuccess>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<bool> IpcBrowser::developer_mode_get(const CallContext& ctx) {
  constexpr PortOperation slot = PortOperation::DeveloperModeGet;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  // Get and set share one decoder, since both answers decode to the same bool.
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
  // The desired state goes into the request; the returned bool comes from the browser's answer,
  // not from enabled.
  PreparedRequest prepared = prepare_request(slot, developer_mode::encode_set_request(enabled));
  auto running = run_prepared<bool>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<void> IpcBrowser::extension_state_mutation(const CallContext& ctx,
                                                       ExtensionStateRequest request) {
  constexpr PortOperation slot = PortOperation::ExtensionStateMutation;
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  // This encoder can refuse the request, in which case run_encoded fails with the operation's
  // refused-request error.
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
  // The same overloaded encode_request serves packed and unpacked installs; the decoder is told
  // which kind was asked for.
  auto encoded = extension_install::encode_request(request);
  auto decode = [](OperationResponse& r) {
    return extension_install::decode_success(r.metadata, r.body, extension_install::InstallKind::Packed);
  };
  auto running = run_encoded<InstallResult>(ctx, slot, std::move(encoded), std::move(decode));
  co_return co_await std::move(running);
}

BrowserTask<InstallResult> IpcBrowser::load_unpacked(const CallContext& ctx, LoadUnpackedRequest request) {
  constexpr PortOperation slot = PortOperation::LoadUnpacked;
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
  if (development_refused()) co_return std::unexpected(BrowserError::Unsupported);
  // The decoder takes nothing from the call; the profile list comes entirely from the answer.
  auto decode = [](OperationResponse& r) { return profiles::decode_success(r.metadata, r.body); };
  PreparedRequest prepared = prepare_request(slot, profiles::encode_request());
  auto running = run_prepared<std::vector<ProfileRecord>>(ctx, slot, std::move(prepared), std::move(decode));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::browser
