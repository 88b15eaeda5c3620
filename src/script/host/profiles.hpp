#pragma once

#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/records/extensions.hpp"
#include "script/host/binding.hpp"

// `browser.profiles.list()`: the browser's profiles, the one this server is
// bound to among them.
namespace tovrin_mcp::script::host {

[[nodiscard]] nlohmann::json profile_json(const browser::ProfileRecord& profile);

inline constexpr std::string_view kInvalidProfiles = "invalid browser.profiles arguments or operation";

// `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> host_profiles_list(const HostCallContext& ctx,
                                                              const FamilyBinding& binding, HostCallRequest request);

// list; any other operation is kInvalidProfiles.
extern const HostOperations kProfilesOperations;

}  // namespace tovrin_mcp::script::host
