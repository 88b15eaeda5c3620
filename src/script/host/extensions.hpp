#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "broker/error.hpp"
#include "browser/records/extensions.hpp"
#include "script/host/binding.hpp"

// `browser.extensions.<operation>(...)`: the installed extensions, developer
// mode, enabling and disabling, packed installs and unpacked loads. These
// are the unrestricted development policy's tools: each call's arguments are
// checked exactly here, and the browser client refuses paths, ids and
// digests of the wrong form before anything is sent. Nothing is counted in
// the run.
namespace tovrin_mcp::script::host {

// The text of a failed enable, disable, installPacked or loadUnpacked.
[[nodiscard]] std::string extension_failure(std::string_view operation, broker::BrokerError kind);

[[nodiscard]] std::string_view extension_state_name(browser::ExtensionState state);
[[nodiscard]] nlohmann::json extension_json(const browser::ExtensionRecord& record);
[[nodiscard]] nlohmann::json install_result_json(const browser::InstallResult& result);

inline constexpr std::string_view kInvalidExtensions = "invalid browser.extensions arguments or operation";

// The operations of the table. `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> host_extensions(const HostCallContext& ctx, const FamilyBinding& binding,
                                                           HostCallRequest request);

// list, developerModeGet, developerModeSet, enable, disable, installPacked
// and loadUnpacked; any other operation is kInvalidExtensions.
extern const HostOperations kExtensionsOperations;

}  // namespace tovrin_mcp::script::host
