#include "families/family.hpp"

#include "families/browsing_data.hpp"
#include "families/cookies.hpp"
#include "families/downloads.hpp"
#include "families/engine.hpp"
#include "families/extensions_manage.hpp"
#include "families/new_tab_page.hpp"
#include "families/prefs.hpp"
#include "families/profiles_manage.hpp"
#include "families/reading_list.hpp"
#include "families/saved_tab_groups.hpp"
#include "families/search_engines.hpp"
#include "families/sessions.hpp"
#include "families/site_permissions.hpp"
#include "families/startup.hpp"
#include "families/system.hpp"
#include "families/themes.hpp"
#include "families/zoom.hpp"

#include <utility>

namespace tovrin_mcp::families {

std::string_view Family::name() const {
  return table_->name;
}

std::string_view Family::sdk_js() const {
  return table_->sdk_js;
}

std::expected<FamilyRequest, std::string> Family::request(std::string_view operation,
                                                          nlohmann::json arguments) const {
  return engine::request(*table_, operation, std::move(arguments));
}

std::expected<nlohmann::json, std::string> Family::response(std::string_view operation,
                                                             nlohmann::json reply) const {
  return engine::response(*table_, operation, std::move(reply));
}

constinit const std::array<Family, kFamilyCount> REGISTRY{
    Family(site_permissions::table),  Family(downloads::table),        Family(browsing_data::table),
    Family(search_engines::table),    Family(startup::table),          Family(zoom::table),
    Family(cookies::table),           Family(reading_list::table),     Family(saved_tab_groups::table),
    Family(sessions::table),          Family(extensions_manage::table), Family(profiles_manage::table),
    Family(prefs::table),             Family(themes::table),           Family(system::table),
    Family(new_tab_page::table),
};

std::optional<Found> find(std::string_view name) {
  for (std::size_t id = 0; id < REGISTRY.size(); ++id) {
    if (REGISTRY[id].name() == name) return Found{static_cast<std::uint8_t>(id), &REGISTRY[id]};
  }
  return std::nullopt;
}

std::optional<Route> route(std::string_view operation_text) {
  const std::size_t dot = operation_text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto found = find(operation_text.substr(0, dot));
  if (!found) return std::nullopt;
  return Route{found->id, found->family, operation_text.substr(dot + 1)};
}

std::string sdk_lines() {
  constexpr std::string_view kHead = "  if (globalThis.__tovrinMcpInternalSdkAllowed) browserSdk.";
  std::string lines;
  for (const Family& family : REGISTRY) {
    lines.append(kHead).append(family.name()).append(" = ").append(family.sdk_js()).append(";\n");
  }
  return lines;
}

}  // namespace tovrin_mcp::families
