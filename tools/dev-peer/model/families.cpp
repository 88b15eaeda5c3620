// Settings families (0x850 to 0x86F): an operation of one of sixteen
// families with a JSON argument object. The fixture's "families" table gives
// the reply of each "family.operation" (an object, or {"error": {"code",
// "message"}} for a family error). The zoom family also keeps state: its
// changes go into the "zoom.get" reply (a default level and per-host
// levels), which every zoom operation the table does not list answers with.
// Any other operation the table does not list answers with the family error
// "unsupported".

#include "model/ops.hpp"

#include <algorithm>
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

constexpr std::uint8_t kZoomFamily = 5;

// The zoom family's state, kept as its "get" reply: {"default", "sites"}.
Json& zoom_state(State& state) {
  Json& zoom = state.family_replies["zoom.get"];
  if (!zoom.is_object() || !zoom.contains("default") || !zoom.contains("sites") ||
      !zoom["sites"].is_array()) {
    zoom = Json{{"default", 1.0}, {"sites", Json::array()}};
  }
  return zoom;
}

std::optional<Json> apply_zoom(State& state, std::uint8_t operation, const Json& arguments) {
  Json& zoom = zoom_state(state);
  Json& sites = zoom["sites"];
  const auto site = [&](const std::string& host) {
    return std::find_if(sites.begin(), sites.end(),
                        [&](const Json& s) { return s.value("host", "") == host; });
  };
  switch (operation) {
    case 1:
      break;
    case 2:
      if (!arguments.contains("zoom") || !arguments["zoom"].is_number()) return std::nullopt;
      zoom["default"] = arguments["zoom"].get<double>();
      break;
    case 3: {
      if (!arguments.contains("host") || !arguments["host"].is_string() || !arguments.contains("zoom") ||
          !arguments["zoom"].is_number()) {
        return std::nullopt;
      }
      const std::string host = arguments["host"].get<std::string>();
      const double level = arguments["zoom"].get<double>();
      if (const auto it = site(host); it != sites.end()) {
        (*it)["zoom"] = level;
      } else {
        sites.push_back(Json{{"host", host}, {"zoom", level}});
      }
      break;
    }
    default: {
      if (!arguments.contains("host") || !arguments["host"].is_string()) return std::nullopt;
      if (const auto it = site(arguments["host"].get<std::string>()); it != sites.end()) sites.erase(it);
      break;
    }
  }
  return zoom;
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
  const bool listed = it != state.family_replies.end();
  const bool listed_error = listed && it->second.contains("error") && it->second.size() == 1;
  if (family_id == kZoomFamily && !listed_error && (!listed || operation == 1)) {
    const auto reply = apply_zoom(state, operation, arguments);
    if (!reply) return bad_request();
    return family_reply(operation, false, *reply);
  }
  if (!listed) {
    return family_reply(
        operation, true,
        Json{{"code", "unsupported"}, {"message", "the stand-in browser has no reply for " + *name}});
  }
  if (it->second.contains("error") && it->second.size() == 1)
    return family_reply(operation, true, it->second["error"]);
  return family_reply(operation, false, it->second);
}

}  // namespace tovrin_mcp::dev_peer::model::ops
