// Settings families (0x850 to 0x86F): an operation of one of sixteen
// families with a JSON argument object. The fixture's "families" table gives
// the reply of each "family.operation" (an object, or {"error": {"code",
// "message"}} for a family error); an operation it does not list answers
// with the family error "unsupported".

#include "model/ops.hpp"

#include <array>

namespace tovrin_mcp::dev_peer::model::ops {

namespace {

struct FamilyNames {
  std::string_view name;
  std::vector<std::string_view> operations;  // operation number = position + 1
};

const std::array<FamilyNames, 16>& families() {
  static const std::array<FamilyNames, 16> table = {{
      {"sitePermissions",
       {"listTypes", "getDefault", "setDefault", "resetDefault", "listExceptions", "setException",
        "removeException"}},
      {"downloads",
       {"list", "pause", "resume", "cancel", "remove", "clearCompleted", "open", "showInFolder",
        "getSettings", "setFolder", "setAskWhereToSave"}},
      {"browsingData", {"listTypes", "clear"}},
      {"searchEngines", {"list", "add", "edit", "remove", "setDefault", "setActive", "bangs"}},
      {"startup",
       {"get", "setMode", "setUrls", "addUrl", "removeUrl", "setHomePage", "setHomeIsNewTab",
        "setShowHomeButton"}},
      {"zoom", {"get", "setDefault", "setSite", "resetSite"}},
      {"cookies", {"list", "get", "set", "delete", "getSettings", "setThirdPartyMode", "setBlockAll"}},
      {"readingList", {"list", "add", "markRead", "updateTitle", "remove"}},
      {"savedTabGroups", {"list", "open", "setPinned", "update", "delete"}},
      {"sessions", {"list", "restore", "restoreMostRecent"}},
      {"extensionsManage",
       {"get", "uninstall", "reload", "checkUpdates", "setSiteAccess", "setIncognito", "setPinned",
        "shortcuts", "setShortcut", "clearShortcut"}},
      {"profilesManage", {"list", "create", "rename", "setAvatar", "delete", "open"}},
      {"prefs", {"list", "get", "set", "reset", "getMany", "setMany"}},
      {"themes",
       {"get", "setUserColor", "setColorVariant", "setColorMode", "useDefault", "followDevice", "useSystem"}},
      {"system", {"get", "setDefaultBrowser", "setBackgroundMode", "setHardwareAcceleration"}},
      {"newTabPage",
       {"get", "addShortcut", "editShortcut", "removeShortcut", "moveShortcut", "resetShortcuts",
        "setShortcutsVisible", "setShortcutsType"}},
  }};
  return table;
}

Reply family_reply(std::uint8_t operation, bool error, const Json& body) {
  Writer out;
  out.u8(0).u8(operation).u8(error ? 1 : 0).zeros(5);
  const std::string text = body.dump();
  return answer(out.take(), Bytes(text.begin(), text.end()));
}

}  // namespace

std::optional<std::string> family_operation_name(std::uint8_t family, std::uint8_t operation) {
  if (family >= families().size()) return std::nullopt;
  const auto& names = families()[family];
  if (operation == 0 || operation > names.operations.size()) return std::nullopt;
  return std::string(names.name) + "." + std::string(names.operations[operation - 1u]);
}

Reply family(State& state, const Request& request) {
  const auto family_id = static_cast<std::uint8_t>((request.operation - 0x850) / 2);
  const Bytes& m = request.metadata;
  if (m.size() != 8 || m[0] != 0 || !all_zero(ByteView(m).subspan(2))) return bad_request();
  const std::uint8_t operation = m[1];
  const auto name = family_operation_name(family_id, operation);
  const std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  const Json arguments = Json::parse(text, nullptr, false);
  if (!name || arguments.is_discarded() || !arguments.is_object()) return bad_request();
  const auto it = state.family_replies.find(*name);
  if (it == state.family_replies.end()) {
    return family_reply(
        operation, true,
        Json{{"code", "unsupported"}, {"message", "the stand-in browser has no reply for " + *name}});
  }
  if (it->second.contains("error") && it->second.size() == 1)
    return family_reply(operation, true, it->second["error"]);
  return family_reply(operation, false, it->second);
}

}  // namespace tovrin_mcp::dev_peer::model::ops
