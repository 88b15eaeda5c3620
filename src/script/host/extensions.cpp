/*
 * Runs the extensions family. One handler finds its row by operation name, turns the row's code
 * back into an ExtensionOperation and switches on it. Each case checks the exact shape of its args
 * first, then that the service has a browser, then calls the matching broker method in the call's
 * cancellation with the connection's client id and session. Replies become JSON through shaped.
 * Failures either keep the broker's text or become extension_failure's text with a per-operation
 * hint.
 */
#include "script/host/extensions.hpp"

#include <array>
#include <utility>

#include "script/host/args.hpp"

namespace tovrin_mcp::script::host {

namespace {

using broker::BrokerError;
using nlohmann::json;

// The operations, as the rows of the table number them.
enum class ExtensionOperation : std::uint8_t {
  // Each value is stored as a row's code and cast back in host_extensions, so the row found, not
  // the request text, picks the switch case.
  List,
  DeveloperModeGet,
  DeveloperModeSet,
  Enable,
  Disable,
  InstallPacked,
  LoadUnpacked,
};

// Indexed by the numeric value of browser::ExtensionState.
constexpr std::array<std::string_view, 5> kStateNames{"enabled", "disabled", "terminated", "blocklisted",
                                                      "blocked"};

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidExtensions)); }

bool has_string(const json& args, std::string_view key) {
  const auto found = args.find(key);
  return found != args.end() && found->is_string();
}

const std::string& string_at(const json& args, std::string_view key) {
  // Assumes the key is present and holds a string; every caller checks that with has_string first.
  return args.find(key)->get_ref<const std::string&>();
}

// The failures an operation explains itself: the word and the hint that
// follow the operation's name.
struct Hint {
  std::string_view operation;
  BrokerError kind;
  std::string_view word;
  std::string_view text;
};

constexpr std::string_view kStateRefused =
    ": the id is unknown, policy forbids the change, a permission increase needs user confirmation, or a "
    "failed "
    "reload left it disabled. Fix an unpacked extension's folder and call "
    "browser.extensionsManage.reload(id)";

// Looked up by operation and failure kind together; a pair not listed here falls back to the
// generic "failed" text.
constexpr Hint kHints[] = {
    {"installPacked", BrokerError::Operation, "failed",
     ": the file's SHA-256 does not match expectedSha256, or it could not be staged"},
    {"installPacked", BrokerError::AuthorizationDenied, "refused",
     ": expectedId is already installed (installPacked never updates), or the package failed CRX "
     "verification or "
     "install checks"},
    {"loadUnpacked", BrokerError::Operation, "failed",
     ": the folder did not load as an extension with expectedId. Check manifest.json and the files it "
     "references, "
     "and that expectedId is the folder's unpacked id"},
    {"loadUnpacked", BrokerError::AuthorizationDenied, "refused",
     ": developer mode must be on (browser.extensions.developerMode.set(true)), and expectedId must not "
     "belong to "
     "a packed, component or policy-managed extension. An installed unpacked copy is reloaded in place"},
    {"enable", BrokerError::AuthorizationDenied, "refused", kStateRefused},
    {"disable", BrokerError::AuthorizationDenied, "refused", kStateRefused},
};

const Hint* hint(std::string_view operation, BrokerError kind) {
  for (const Hint& hint : kHints) {
    if (hint.operation == operation && hint.kind == kind) return &hint;
  }
  return nullptr;
}

template <typename T, typename Shape>
HostOutcome shaped(const broker::BrokerResult<T>& reply, std::string_view operation, bool own_text, Shape shape) {
  if (!reply) {
    // own_text picks the broker's plain text, as list and developerMode use. Otherwise the text is
    // prefixed with the operation and may carry its hint.
    return std::unexpected(own_text ? broker_error_text(reply.error()) : extension_failure(operation, reply.error()));
  }
  // On success the reply goes through the caller's shape function, for example into an array of
  // {id, state, userModifiable} objects for list.
  return HostValue(shape(*reply));
}

}  // namespace

std::string extension_failure(std::string_view operation, BrokerError kind) {
  std::string text = "browser.extensions.";
  text.append(operation);
  if (const Hint* explained = hint(operation, kind)) {
    // For ("enable", AuthorizationDenied) this gives "browser.extensions.enable refused: the id is
    // unknown, ...". For a kind with no hint it gives "browser.extensions.enable failed: "
    // followed by the broker's text.
    text.append(" ").append(explained->word).append(explained->text);
  } else {
    text.append(" failed: ").append(broker_error_text(kind));
  }
  return text;
}

std::string_view extension_state_name(browser::ExtensionState state) {
  const auto index = static_cast<std::size_t>(state);
  // A state value past the end of the table is reported as "enabled".
  return index < kStateNames.size() ? kStateNames[index] : std::string_view("enabled");
}

json extension_json(const browser::ExtensionRecord& record) {
  return json{{"id", record.id}, {"state", extension_state_name(record.state)}, {"userModifiable", record.user_modifiable}};
}

json install_result_json(const browser::InstallResult& result) {
  // "enabled" is true only for the Enabled state, and installType comes from the unpacked flag
  // alone.
  return json{{"enabled", result.state == browser::ExtensionState::Enabled},
              {"id", result.id},
              {"installType", result.unpacked ? "unpacked" : "packed"},
              {"state", extension_state_name(result.state)}};
}

asio::awaitable<HostOutcome> host_extensions(const HostCallContext& ctx, const FamilyBinding& /*binding*/,
                                             HostCallRequest request) {
  const HostOperation* row = find_operation(kExtensionsOperations, request.operation);
  // An operation name with no row gets the generic invalid-arguments text, not not_built.
  if (row == nullptr) co_return invalid();
  const std::string_view operation = row->name;
  const auto chosen = static_cast<ExtensionOperation>(row->code);
  json& args = request.args;
  const auto access = ctx.service->browser_access();
  // Every case checks its args before calling this, so malformed args are reported as invalid even
  // when the service has no browser.
  const auto check_browser = [&]() -> std::optional<std::string> {
    if (!access) return not_built("extensions");
    return std::nullopt;
  };

  switch (chosen) {
    case ExtensionOperation::List: {
      // list and developerModeGet take no arguments: args must be an empty object.
      if (!is_empty_object(args)) co_return invalid();
      if (auto missing = check_browser()) co_return std::unexpected(std::move(*missing));
      auto listing = access->broker.extensions_list(ctx.call, access->tools.client_id(), access->tools.session());
      const auto listed = co_await std::move(listing);
      co_return shaped(listed, operation, true, [](const browser::ExtensionsSuccess& success) {
        json list = json::array();
        for (const browser::ExtensionRecord& record : success.extensions) list.push_back(extension_json(record));
        return list;
      });
    }
    case ExtensionOperation::DeveloperModeGet: {
      if (!is_empty_object(args)) co_return invalid();
      if (auto missing = check_browser()) co_return std::unexpected(std::move(*missing));
      auto reading =
          access->broker.developer_mode_get(ctx.call, access->tools.client_id(), access->tools.session());
      const auto mode = co_await std::move(reading);
      co_return shaped(mode, operation, true, [](bool on) { return json(on); });
    }
    case ExtensionOperation::DeveloperModeSet: {
      const json& enabled = value_at(args, "enabled");
      // Exactly one key, enabled, holding a boolean. The table turns a lone boolean argument into
      // that object; any other arguments arrive as { args: values } and fail here.
      if (!args.is_object() || args.size() != 1 || !enabled.is_boolean()) co_return invalid();
      if (auto missing = check_browser()) co_return std::unexpected(std::move(*missing));
      auto setting = access->broker.developer_mode_set(ctx.call, access->tools.client_id(),
                                                       access->tools.session(), enabled.get<bool>());
      const auto mode = co_await std::move(setting);
      co_return shaped(mode, operation, true, [](bool on) { return json(on); });
    }
    case ExtensionOperation::Enable:
    case ExtensionOperation::Disable: {
      if (!args.is_object() || args.size() != 1 || !has_string(args, "id")) co_return invalid();
      if (auto missing = check_browser()) co_return std::unexpected(std::move(*missing));
      // The request carries the id and whether to enable, so one broker call serves both
      // operations.
      browser::ExtensionStateRequest change{string_at(args, "id"), chosen == ExtensionOperation::Enable};
      auto changing = access->broker.extension_state_mutation(ctx.call, access->tools.client_id(),
                                                              access->tools.session(), std::move(change));
      const auto changed = co_await std::move(changing);
      // Failures here always go through extension_failure, so AuthorizationDenied gets the
      // kStateRefused hint; success answers null.
      if (!changed) co_return std::unexpected(extension_failure(operation, changed.error()));
      co_return HostValue(json(nullptr));
    }
    case ExtensionOperation::InstallPacked:
    case ExtensionOperation::LoadUnpacked:
      break;
  }
  const bool packed = chosen == ExtensionOperation::InstallPacked;
  // installPacked needs file, expectedId and expectedSha256 and nothing else (3 keys);
  // loadUnpacked needs folder and expectedId (2 keys).
  if (!args.is_object() || !has_string(args, packed ? "file" : "folder")) co_return invalid();
  // A missing expectedId or expectedSha256 gets its own text, checked before the key count so that
  // it wins over the generic invalid text.
  if (!has_string(args, "expectedId")) {
    co_return std::unexpected(std::string("browser.extensions expectedId is required"));
  }
  if (packed && !has_string(args, "expectedSha256")) {
    co_return std::unexpected(std::string("browser.extensions expectedSha256 is required"));
  }
  if (args.size() != (packed ? 3U : 2U)) co_return invalid();
  if (auto missing = check_browser()) co_return std::unexpected(std::move(*missing));
  const auto install = [](const browser::InstallResult& result) { return install_result_json(result); };
  if (packed) {
    browser::InstallPackedRequest install_request{string_at(args, "file"), string_at(args, "expectedSha256"),
                                                  string_at(args, "expectedId")};
    auto installing = access->broker.install_packed(ctx.call, access->tools.client_id(),
                                                    access->tools.session(), std::move(install_request));
    const auto installed = co_await std::move(installing);
    // Install failures go through extension_failure, where Operation and AuthorizationDenied carry
    // the hints in kHints.
    co_return shaped(installed, operation, false, install);
  }
  browser::LoadUnpackedRequest load_request{string_at(args, "folder"), string_at(args, "expectedId")};
  auto loading = access->broker.load_unpacked(ctx.call, access->tools.client_id(), access->tools.session(),
                                              std::move(load_request));
  const auto loaded = co_await std::move(loading);
  co_return shaped(loaded, operation, false, install);
}

// ---- The table ---------------------------------------------------------------

namespace {

// Gives the row code that host_extensions casts back to ExtensionOperation.
constexpr std::uint8_t extension_code(ExtensionOperation operation) {
  return static_cast<std::uint8_t>(operation);
}

// Every row runs host_extensions; only the code field tells the operations apart.
constexpr HostOperation kExtensionsRows[] = {
    {"list",
     {"extensions.list", "...values", "noneOrAll(values)"},
     host_extensions,
     extension_code(ExtensionOperation::List)},
    {"developerModeGet",
     {"extensions.developerMode.get", "...values", "noneOrAll(values)"},
     host_extensions,
     extension_code(ExtensionOperation::DeveloperModeGet)},
    {"developerModeSet",
     {"extensions.developerMode.set", "...values",
      "values.length === 1 && typeof values[0] === 'boolean' ? { enabled: values[0] } : { args: values }"},
     host_extensions,
     extension_code(ExtensionOperation::DeveloperModeSet)},
    {"enable",
     {"extensions.enable", "...values", "oneOrAll(values, 'id')"},
     host_extensions,
     extension_code(ExtensionOperation::Enable)},
    {"disable",
     {"extensions.disable", "...values", "oneOrAll(values, 'id')"},
     host_extensions,
     extension_code(ExtensionOperation::Disable)},
    {"installPacked",
     {"extensions.installPacked", "...values", "itselfOrAll(values)"},
     host_extensions,
     extension_code(ExtensionOperation::InstallPacked)},
    {"loadUnpacked",
     {"extensions.loadUnpacked", "...values", "itselfOrAll(values)"},
     host_extensions,
     extension_code(ExtensionOperation::LoadUnpacked)},
};

}  // namespace

// host_extensions looks its rows up in this same table, so a new operation needs both a row here
// and a case in its switch.
constinit const HostOperations kExtensionsOperations{kExtensionsRows};

}  // namespace tovrin_mcp::script::host
