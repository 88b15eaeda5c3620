#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "browser/records/settings.hpp"
#include "script/host/binding.hpp"

// `browser.settings.<operation>(...)`: the fifteen typed browser settings.
// The arguments are checked here before anything is sent; the request goes
// to the browser in the typed form, or in the older boolean form when the
// browser offers no typed settings and every setting involved is a boolean.
namespace tovrin_mcp::script::host {

// The setting named by the key `name` of get, set and reset: `args` holds
// exactly that key (`with_value`, as set: one or two keys).
[[nodiscard]] std::expected<browser::SettingId, std::string> setting_id_from_args(const nlohmann::json& args,
                                                                                  std::string_view operation,
                                                                                  bool with_value);

// The typed value `value` gives setting `id`.
[[nodiscard]] std::expected<browser::TypedSettingValue, std::string> setting_value(browser::SettingId id,
                                                                                   const nlohmann::json& value,
                                                                                   std::string_view operation);

// The ids of getMany and resetMany, in argument order.
[[nodiscard]] std::expected<std::vector<browser::SettingId>, std::string> settings_names_from_args(
    const nlohmann::json& args, std::string_view operation);

// The entries of setMany, in argument order.
[[nodiscard]] std::expected<std::vector<browser::TypedSettingEntry>, std::string>
typed_settings_entries_from_args(const nlohmann::json& args);

// One descriptor as the script sees it.
[[nodiscard]] nlohmann::json setting_descriptor_json(const browser::SettingDescriptor& descriptor);

// The typed request of one settings call, or the refusal of its arguments.
[[nodiscard]] std::expected<browser::TypedSettingsRequest, std::string> settings_request(
    std::string_view operation, const nlohmann::json& args);

// The script's value for a typed reply.
[[nodiscard]] std::expected<nlohmann::json, std::string> settings_result(
    const browser::TypedSettingsResponse& reply);

// The older boolean reply in the typed form.
[[nodiscard]] browser::TypedSettingsResponse typed_from_plain(const browser::SettingsResponse& reply);

// The older boolean request for a typed one whose settings are all booleans.
[[nodiscard]] browser::SettingsRequest plain_from_typed(const browser::TypedSettingsRequest& request);

// Every settings call, whose request settings_request builds: an operation
// its table does not name is refused there. `ctx` outlives the call.
[[nodiscard]] asio::awaitable<HostOutcome> host_settings(const HostCallContext& ctx, const FamilyBinding& binding,
                                                         HostCallRequest sdk_request);

// list, get, set, reset, getMany, setMany and resetMany; each row's code is
// its browser::SettingsOperation.
extern const HostOperations kSettingsOperations;

}  // namespace tovrin_mcp::script::host
