/*
 * Checks a script's `browser.settings` call, sends it to the browser as a typed settings request,
 * and turns the reply into the JSON the script receives. settings_request looks the operation up
 * in the table at the end of the file and checks its arguments with the parsing helpers above it.
 * host_settings sends that request through the broker. When the broker answers Unsupported, it
 * tries the older boolean request, built by plain_from_typed and read back through
 * typed_from_plain, unless the request names a setting that needs a newer schema. settings_result
 * then renders a get, set or reset reply as one descriptor object and every other reply as an
 * array of descriptors.
 */
#include "script/host/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "browser/wire/settings.hpp"
#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using browser::BookmarkBar;
using browser::BrowserLayout;
using browser::SettingDescriptor;
using browser::SettingId;
using browser::SettingsOperation;
using browser::SettingValueType;
using browser::TypedSettingEntry;
using browser::TypedSettingsRequest;
using browser::TypedSettingsResponse;
using browser::TypedSettingValue;
using nlohmann::json;

namespace names = browser::settings;

// Upper bound on the names of getMany and resetMany and on the entries of setMany: 15 is accepted,
// 16 is refused, and the refusal texts spell out the same 1..=15 range.
constexpr std::size_t kMaxNames = 15;
// The inclusive font-size range that setting_value accepts; setting_descriptor_json also reports
// it as the font size's min and max, so the checks and the reported bounds always agree.
constexpr std::int64_t kMinFontSize = 9;
constexpr std::int64_t kMaxFontSize = 72;
// Refusal for an operation the table does not name, for list called with any arguments, and for a
// code that matches no case of the switch.
constexpr std::string_view kInvalidSettings = "invalid browser.settings arguments or operation";
// Refusal for set when the arguments are not an object or carry no `value` key.
constexpr std::string_view kTypedValue = "browser.settings.set requires a typed value";

// Prefixes every refusal with the operation, e.g. fail("get", "requires a supported setting name")
// gives "browser.settings.get requires a supported setting name".
std::unexpected<std::string> fail(std::string_view operation, std::string_view tail) {
  std::string text = "browser.settings.";
  text.append(operation).append(" ").append(tail);
  return std::unexpected(std::move(text));
}

// Only the browser layout and bookmark bar are enums, and only font size is an integer; every
// other id falls to boolean. A new non-boolean setting must be added here, or it will be checked
// and rendered as a boolean.
SettingValueType type_of(SettingId id) {
  switch (id) {
    case SettingId::AppearanceBrowserLayout:
    case SettingId::AppearanceBookmarkBar:
      return SettingValueType::Enum;
    case SettingId::AppearanceFontSize:
      return SettingValueType::Integer;
    default:
      return SettingValueType::Boolean;
  }
}

// Used both in refusal texts and in a descriptor's "type" field; every type other than enum or
// integer prints as "boolean".
std::string_view type_name(SettingValueType type) {
  switch (type) {
    case SettingValueType::Enum:
      return "enum";
    case SettingValueType::Integer:
      return "integer";
    default:
      return "boolean";
  }
}

// A name that is not a JSON string is refused without a lookup; otherwise setting_id_from_name
// decides, so an unknown string also gives nullopt.
std::optional<SettingId> named_setting(const json& name) {
  if (!name.is_string()) return std::nullopt;
  return names::setting_id_from_name(name.get_ref<const std::string&>());
}

// An empty object, which the get and reset rows build when the script passes no arguments, selects
// AppearanceShowHomeButton. Anything else must be exactly {name}.
std::expected<SettingId, std::string> single_id(const json& args, std::string_view operation) {
  if (is_empty_object(args)) return SettingId::AppearanceShowHomeButton;
  return setting_id_from_args(args, operation, false);
}

// Lists layout values 0 through 3 in numeric order, as names, for the descriptor's allowedValues.
json layout_names() {
  json names = json::array();
  for (std::uint8_t value = 0; value <= 3; ++value) {
    names.push_back(browser::settings::browser_layout_name(static_cast<BrowserLayout>(value)));
  }
  return names;
}

// Lists bookmark-bar values 0 through 2 in numeric order, as names, for the descriptor's
// allowedValues.
json bookmark_bar_names() {
  json names = json::array();
  for (std::uint8_t value = 0; value <= 2; ++value) {
    names.push_back(browser::settings::bookmark_bar_name(static_cast<BookmarkBar>(value)));
  }
  return names;
}

// These three operations get a reply with a single id and value, which settings_result renders as
// one object rather than an array.
bool is_single(SettingsOperation operation) {
  return operation == SettingsOperation::Get || operation == SettingsOperation::Set ||
         operation == SettingsOperation::Reset;
}

}  // namespace

// `args` must be a non-empty object with at most one key, or two with `with_value`, and one of
// those keys must be a known `name`. Any failure, whether a missing, non-string or unknown name or
// too many keys, gives the same refusal. With `with_value` the second key is not checked here: set
// looks for `value` itself afterwards.
std::expected<SettingId, std::string> setting_id_from_args(const json& args, std::string_view operation,
                                                           bool with_value) {
  const std::size_t allowed = with_value ? 2 : 1;
  if (args.is_object() && !args.empty() && args.size() <= allowed) {
    if (const auto found = args.find("name"); found != args.end()) {
      if (const auto id = named_setting(*found)) return *id;
    }
  }
  return fail(operation, "requires a supported setting name");
}

// Picks the check from the setting's type, not from the JSON's type. A boolean setting accepts
// only true or false, not 0 or 1. An enum setting accepts a string that its own name lookup knows.
// Font size accepts a whole number from 9 to 72, which always fits the uint8 payload. For example,
// 12 gives FontSize 12, while 8, 73 or 12.5 are refused.
std::expected<TypedSettingValue, std::string> setting_value(SettingId id, const json& value,
                                                            std::string_view operation) {
  switch (type_of(id)) {
    case SettingValueType::Boolean:
      if (value.is_boolean()) {
        return TypedSettingValue{TypedSettingValue::Kind::Boolean, static_cast<std::uint8_t>(value.get<bool>())};
      }
      break;
    case SettingValueType::Enum:
      if (!value.is_string()) break;
      if (id == SettingId::AppearanceBrowserLayout) {
        if (const auto layout = names::browser_layout_from_name(value.get_ref<const std::string&>())) {
          return TypedSettingValue{TypedSettingValue::Kind::BrowserLayout, static_cast<std::uint8_t>(*layout)};
        }
      } else if (const auto bar = names::bookmark_bar_from_name(value.get_ref<const std::string&>())) {
        return TypedSettingValue{TypedSettingValue::Kind::BookmarkBar, static_cast<std::uint8_t>(*bar)};
      }
      break;
    case SettingValueType::Integer:
      if (value.is_number_unsigned() || value.is_number_integer()) {
        const auto size = value.get<std::int64_t>();
        if (size >= kMinFontSize && size <= kMaxFontSize) {
          return TypedSettingValue{TypedSettingValue::Kind::FontSize, static_cast<std::uint8_t>(size)};
        }
      }
      break;
  }
  // The refusal names the expected type. For example, "big" given to the font size in set gives
  // "browser.settings.set requires a valid integer value".
  std::string tail = "requires a valid ";
  tail.append(type_name(type_of(id))).append(" value");
  return fail(operation, tail);
}

// `args` must be exactly {names: [...]}, with 1 to 15 entries that are all known and all distinct.
// The ids keep the script's order. A repeat such as ["a", "a"] is refused with "names must be
// unique".
std::expected<std::vector<SettingId>, std::string> settings_names_from_args(const json& args,
                                                                            std::string_view operation) {
  if (!args.is_object() || args.size() != 1 || !args.contains("names") || !args["names"].is_array()) {
    return fail(operation, "requires an array of supported setting names");
  }
  const json& list = args["names"];
  if (list.empty() || list.size() > kMaxNames) return fail(operation, "requires 1..=15 supported setting names");
  std::vector<SettingId> ids;
  ids.reserve(list.size());
  for (const json& name : list) {
    const auto id = named_setting(name);
    if (!id) return fail(operation, "requires supported setting names");
    if (std::ranges::find(ids, *id) != ids.end()) return fail(operation, "names must be unique");
    ids.push_back(*id);
  }
  return ids;
}

// Each entry is checked in order: its shape first, then its name, then its value for that setting,
// and only then whether the name repeats. An entry that repeats a name but carries a bad value is
// therefore refused for the value.
std::expected<std::vector<TypedSettingEntry>, std::string> typed_settings_entries_from_args(const json& args) {
  constexpr std::string_view kOperation = "setMany";
  if (!args.is_object() || args.size() != 1 || !args.contains("entries") || !args["entries"].is_array()) {
    return fail(kOperation, "requires an array of {name, value} entries");
  }
  const json& list = args["entries"];
  if (list.empty() || list.size() > kMaxNames) return fail(kOperation, "requires 1..=15 entries");
  std::vector<TypedSettingEntry> entries;
  entries.reserve(list.size());
  for (const json& entry : list) {
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("name") || !entry.contains("value")) {
      return fail(kOperation, "entries must be exactly {name, value}");
    }
    const auto id = named_setting(entry["name"]);
    if (!id) return fail(kOperation, "requires supported setting names");
    auto value = setting_value(*id, entry["value"], kOperation);
    if (!value) return std::unexpected(std::move(value.error()));
    const bool taken = std::ranges::any_of(entries, [&](const TypedSettingEntry& e) { return e.id == *id; });
    if (taken) return fail(kOperation, "names must be unique");
    entries.push_back(TypedSettingEntry{*id, *value});
  }
  return entries;
}

// The value is rendered by the kind of its payload, not by the descriptor's value_type.
// allowedValues appears only for enum settings, and min and max only for font size.
json setting_descriptor_json(const SettingDescriptor& descriptor) {
  json out = json::object();
  out["name"] = names::setting_name(descriptor.id);
  out["type"] = type_name(descriptor.value_type);
  switch (descriptor.value.kind) {
    case TypedSettingValue::Kind::Boolean:
      // Any non-zero payload reads as true.
      out["value"] = descriptor.value.value != 0;
      break;
    case TypedSettingValue::Kind::BrowserLayout:
      out["value"] = names::browser_layout_name(static_cast<BrowserLayout>(descriptor.value.value));
      break;
    case TypedSettingValue::Kind::BookmarkBar:
      out["value"] = names::bookmark_bar_name(static_cast<BookmarkBar>(descriptor.value.value));
      break;
    default:
      // Font size and any other kind are emitted as the raw number.
      out["value"] = descriptor.value.value;
      break;
  }
  out["available"] = descriptor.available;
  out["userModifiable"] = descriptor.user_modifiable;
  out["restartRequired"] = descriptor.restart_required;
  if (descriptor.value_type == SettingValueType::Enum) {
    if (descriptor.id == SettingId::AppearanceBrowserLayout) {
      out["allowedValues"] = layout_names();
    } else if (descriptor.id == SettingId::AppearanceBookmarkBar) {
      out["allowedValues"] = bookmark_bar_names();
    } else {
      // An enum setting other than the two known ones gets an empty allowedValues list rather than
      // none.
      out["allowedValues"] = json::array();
    }
  }
  if (descriptor.id == SettingId::AppearanceFontSize) {
    out["min"] = kMinFontSize;
    out["max"] = kMaxFontSize;
  }
  return out;
}

// The operation code comes from the table row, so a name the table lacks is refused before any
// argument is read. Each case accepts only the argument shape that the row's JavaScript builds.
std::expected<TypedSettingsRequest, std::string> settings_request(std::string_view operation, const json& args) {
  const HostOperation* row = find_operation(kSettingsOperations, operation);
  if (row == nullptr) return std::unexpected(std::string(kInvalidSettings));
  TypedSettingsRequest request;
  request.operation = static_cast<SettingsOperation>(row->code);
  switch (request.operation) {
    case SettingsOperation::List:
      // list takes no arguments at all: only {} is accepted.
      if (!is_empty_object(args)) return std::unexpected(std::string(kInvalidSettings));
      return request;
    case SettingsOperation::Get:
    case SettingsOperation::Reset: {
      auto id = single_id(args, operation);
      if (!id) return std::unexpected(std::move(id.error()));
      request.id = *id;
      return request;
    }
    case SettingsOperation::Set: {
      // The name is optional for set: the one-argument form {value} keeps the default
      // AppearanceShowHomeButton, just as get and reset do with {}.
      if (!args.is_object()) return std::unexpected(std::string(kTypedValue));
      SettingId id = SettingId::AppearanceShowHomeButton;
      if (args.contains("name")) {
        // With a name present, up to two keys are allowed; the value is then looked up separately
        // below.
        auto named = setting_id_from_args(args, operation, true);
        if (!named) return std::unexpected(std::move(named.error()));
        id = *named;
      }
      const auto value = args.find("value");
      if (value == args.end()) return std::unexpected(std::string(kTypedValue));
      auto typed = setting_value(id, *value, operation);
      if (!typed) return std::unexpected(std::move(typed.error()));
      request.id = id;
      request.value = *typed;
      return request;
    }
    case SettingsOperation::GetMany:
    case SettingsOperation::ResetMany: {
      auto ids = settings_names_from_args(args, operation);
      if (!ids) return std::unexpected(std::move(ids.error()));
      // The two bulk reads and resets use the request's own factories rather than filling in
      // fields here.
      return request.operation == SettingsOperation::GetMany ? TypedSettingsRequest::get_many(*ids)
                                                             : TypedSettingsRequest::reset_many(*ids);
    }
    case SettingsOperation::SetMany: {
      auto entries = typed_settings_entries_from_args(args);
      if (!entries) return std::unexpected(std::move(entries.error()));
      request.entries = std::move(*entries);
      return request;
    }
  }
  return std::unexpected(std::string(kInvalidSettings));
}

// A single-setting reply must carry both an id and a value, or it is reported as invalid. Its
// value type is derived here from the id, and restart_required is always false.
std::expected<json, std::string> settings_result(const TypedSettingsResponse& reply) {
  if (is_single(reply.operation)) {
    if (!reply.id || !reply.value) return std::unexpected(std::string("browser.settings returned an invalid result"));
    SettingDescriptor descriptor;
    descriptor.available = reply.available;
    descriptor.user_modifiable = reply.user_modifiable;
    descriptor.restart_required = false;
    descriptor.value_type = type_of(*reply.id);
    descriptor.value = *reply.value;
    descriptor.id = *reply.id;
    return setting_descriptor_json(descriptor);
  }
  json list = json::array();
  for (const SettingDescriptor& descriptor : reply.descriptors) list.push_back(setting_descriptor_json(descriptor));
  return list;
}

// The older reply knows only booleans, so every descriptor is boolean. A setting counts as
// available when its value is true or the user can modify it; for example, false and not
// modifiable gives available false. The single value and available=true are set only when the
// reply names an id.
browser::TypedSettingsResponse typed_from_plain(const browser::SettingsResponse& reply) {
  TypedSettingsResponse typed;
  typed.descriptors.reserve(reply.entries.size());
  for (const browser::SettingsResponseEntry& entry : reply.entries) {
    SettingDescriptor descriptor;
    descriptor.available = entry.value || entry.user_modifiable;
    descriptor.user_modifiable = entry.user_modifiable;
    descriptor.restart_required = false;
    descriptor.value_type = SettingValueType::Boolean;
    descriptor.value = TypedSettingValue{TypedSettingValue::Kind::Boolean, static_cast<std::uint8_t>(entry.value)};
    descriptor.id = entry.id;
    typed.descriptors.push_back(descriptor);
  }
  typed.operation = reply.operation;
  typed.user_modifiable = reply.user_modifiable;
  typed.id = reply.id;
  if (reply.id) {
    typed.value = TypedSettingValue{TypedSettingValue::Kind::Boolean, static_cast<std::uint8_t>(reply.value)};
    typed.available = true;
  }
  return typed;
}

// Bulk operations are rebuilt from request.entries. Get, set and reset copy the operation and id.
// Only a set that has a value carries one, and any non-zero payload becomes true, so this is
// meaningful only for boolean settings.
browser::SettingsRequest plain_from_typed(const TypedSettingsRequest& request) {
  switch (request.operation) {
    case SettingsOperation::GetMany:
      return browser::SettingsRequest::get_many(request.entries);
    case SettingsOperation::SetMany:
      return browser::SettingsRequest::set_many(request.entries);
    case SettingsOperation::ResetMany:
      return browser::SettingsRequest::reset_many(request.entries);
    default:
      break;
  }
  browser::SettingsRequest plain;
  plain.operation = request.operation;
  plain.id = request.id;
  if (request.operation == SettingsOperation::Set && request.value) plain.value = request.value->value != 0;
  return plain;
}

asio::awaitable<HostOutcome> host_settings(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                           HostCallRequest sdk_request) {
  // Arguments are refused before the flag below is raised, so a malformed call leaves
  // settings_dispatched untouched.
  auto request = settings_request(sdk_request.operation, sdk_request.args);
  if (!request) co_return std::unexpected(std::move(request.error()));

  // Raised for reads too, before the broker's checks, and never lowered: a
  // run that stops after this cannot tell what the browser did.
  ctx.state->settings_dispatched.store(true, std::memory_order_release);

  // Without browser access the call fails as not built, with the dispatched flag already raised.
  const auto access = ctx.service->browser_access();
  if (!access) co_return std::unexpected(not_built("settings"));

  // The typed form is always tried first; only a broker answer of Unsupported leads to the boolean
  // fallback.
  auto typed = co_await access->broker.typed_settings(ctx.call, access->tools.client_id(), access->tools.session(),
                                                      *request);
  if (!typed && typed.error() == broker::BrokerError::Unsupported) {
    // A request that requires_schema4 reports as needing schema 4 cannot be expressed in the older
    // form, so it is refused rather than sent.
    if (request->requires_schema4()) {
      co_return std::unexpected(
          std::string("browser.settings appearance.bookmarkBar and appearance.fontSize require schema 4"));
    }
    // The browser layout is refused as well, whether it is named by the single id or among the
    // entries, because the boolean form cannot carry an enum value.
    const bool names_layout =
        request->id == SettingId::AppearanceBrowserLayout ||
        std::ranges::any_of(request->entries,
                            [](const TypedSettingEntry& e) { return e.id == SettingId::AppearanceBrowserLayout; });
    if (names_layout) {
      co_return std::unexpected(std::string("browser.settings appearance.browserLayout requires schema 3"));
    }
    auto plain = co_await access->broker.settings(ctx.call, access->tools.client_id(), access->tools.session(),
                                                  plain_from_typed(*request));
    // A failed fallback is recorded and turned into the access's failure text, the same way as a
    // failed typed call.
    if (!plain) {
      ctx.state->record_browser_error(plain.error(), ctx.call);
      co_return std::unexpected(std::string(access->failure_text(plain.error())));
    }
    // The fallback reply replaces the typed result, so the shared checks and rendering below
    // handle both paths.
    typed = typed_from_plain(*plain);
  }
  // Reached with any typed failure other than Unsupported; Unsupported itself has been replaced by
  // the fallback's reply above.
  if (!typed) {
    ctx.state->record_browser_error(typed.error(), ctx.call);
    co_return std::unexpected(std::string(access->failure_text(typed.error())));
  }
  auto value = settings_result(*typed);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return HostValue(std::move(*value));
}

// ---- The table ---------------------------------------------------------------

namespace {

constexpr std::uint8_t settings_code(SettingsOperation operation) {
  return static_cast<std::uint8_t>(operation);
}

// One name as it is, or the name and the value; none: the first setting.
constexpr std::string_view kOneName = "values.length === 0 ? {} : { name: values[0] }";

// Each row gives the operation name, then its SDK member, parameter list and the expression that
// builds `args`, then the handler and its SettingsOperation code. The expressions produce exactly
// the shapes settings_request accepts. For example, set(true) builds {value: true}, and set(name,
// 14) builds {name, value: 14}.
constexpr HostOperation kSettingsRows[] = {
    {"list", {"settings.list", "", "{}"}, host_settings, settings_code(SettingsOperation::List)},
    {"get", {"settings.get", "...values", kOneName}, host_settings, settings_code(SettingsOperation::Get)},
    {"set",
     {"settings.set", "...values",
      "values.length === 1 ? { value: values[0] } : { name: values[0], value: values[1] }"},
     host_settings,
     settings_code(SettingsOperation::Set)},
    {"reset",
     {"settings.reset", "...values", kOneName},
     host_settings,
     settings_code(SettingsOperation::Reset)},
    {"getMany",
     {"settings.getMany", "...values", "oneOrAll(values, 'names')"},
     host_settings,
     settings_code(SettingsOperation::GetMany)},
    {"setMany",
     {"settings.setMany", "...values", "oneOrAll(values, 'entries')"},
     host_settings,
     settings_code(SettingsOperation::SetMany)},
    {"resetMany",
     {"settings.resetMany", "...values", "oneOrAll(values, 'names')"},
     host_settings,
     settings_code(SettingsOperation::ResetMany)},
};

}  // namespace

// settings_request looks operations up in this table, so a new row needs a matching case in its
// switch; without one the call ends in kInvalidSettings.
constinit const HostOperations kSettingsOperations{kSettingsRows};

}  // namespace tovrin_mcp::script::host
