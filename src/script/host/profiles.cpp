/*
 * Answers browser.profiles.list by asking the broker for the profiles of this connection's client
 * and session. Each record becomes a JSON object of bound, a hex id and loaded. The table has one
 * row, whose SDK method takes any values and passes noneOrAll(values).
 */
#include "script/host/profiles.hpp"

#include <string>
#include <utility>

#include "domain/encoding.hpp"

namespace tovrin_mcp::script::host {

nlohmann::json profile_json(const browser::ProfileRecord& profile) {
  return nlohmann::json{{"bound", profile.bound}, {"id", domain::to_hex(profile.id)}, {"loaded", profile.loaded}};
}

asio::awaitable<HostOutcome> host_profiles_list(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                                HostCallRequest request) {
  // Only an empty object is accepted; a non-object, or an object with any key such as { x: 1 },
  // gives kInvalidProfiles.
  if (!request.args.is_object() || !request.args.empty())
    co_return std::unexpected(std::string(kInvalidProfiles));
  const auto access = ctx.service->browser_access();
  // Without browser access, the call fails as not built.
  if (!access) co_return std::unexpected(not_built("profiles"));
  auto listing = access->broker.profiles_list(ctx.call, access->tools.client_id(), access->tools.session());
  const auto listed = co_await std::move(listing);
  // Broker failures are turned into text by broker_error_text.
  if (!listed) co_return std::unexpected(broker_error_text(listed.error()));
  nlohmann::json profiles = nlohmann::json::array();
  for (const browser::ProfileRecord& profile : *listed) profiles.push_back(profile_json(profile));
  co_return HostValue(std::move(profiles));
}

// ---- The table ---------------------------------------------------------------

namespace {

constexpr HostOperation kProfilesRows[] = {
    {"list", {"profiles.list", "...values", "noneOrAll(values)"}, host_profiles_list},
};

}  // namespace

constinit const HostOperations kProfilesOperations{kProfilesRows};

}  // namespace tovrin_mcp::script::host
