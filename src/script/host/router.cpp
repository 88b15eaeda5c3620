#include "script/host/router.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "script/host/bookmarks.hpp"
#include "script/host/cdp.hpp"
#include "script/host/crawl.hpp"
#include "script/host/extensions.hpp"
#include "script/host/family.hpp"
#include "script/host/history.hpp"
#include "script/host/pages.hpp"
#include "script/host/har.hpp"
#include "script/host/profiles.hpp"
#include "script/host/settings.hpp"
#include "script/host/visual.hpp"

namespace tovrin_mcp::script::host {

namespace {

using nlohmann::json;

struct Name {
  std::string_view name;
  SdkFamily family;
};

constexpr std::array<Name, 25> kFamilies{{
    {"pages", SdkFamily::Pages},
    {"read", SdkFamily::Read},
    {"grep", SdkFamily::Grep},
    {"wait", SdkFamily::Wait},
    {"upload", SdkFamily::Upload},
    {"download", SdkFamily::Download},
    {"capture", SdkFamily::Capture},
    {"windows", SdkFamily::Windows},
    {"tabGroups", SdkFamily::TabGroups},
    {"observe", SdkFamily::Observe},
    {"input", SdkFamily::Input},
    {"navigation", SdkFamily::Navigation},
    {"pdf", SdkFamily::Pdf},
    {"evaluate", SdkFamily::Evaluate},
    {"cdp", SdkFamily::Cdp},
    {"cdpJsonForPage", SdkFamily::CdpJsonForPage},
    {"family", SdkFamily::Family},
    {"settings", SdkFamily::Settings},
    {"history", SdkFamily::History},
    {"bookmarks", SdkFamily::Bookmarks},
    {"extensions", SdkFamily::Extensions},
    {"profiles", SdkFamily::Profiles},
    {"crawl", SdkFamily::Crawl},
    {"har", SdkFamily::Har},
    {"visual", SdkFamily::Visual},
}};

std::unexpected<std::string> unsupported(std::string_view family, std::string_view operation) {
  std::string text = "unsupported browser SDK call: ";
  text.append(family).append(".").append(operation);
  return std::unexpected(std::move(text));
}

}  // namespace

std::optional<SdkFamily> match_family(std::string_view name) {
  for (const Name& entry : kFamilies) {
    if (entry.name.size() == name.size() && entry.name == name) return entry.family;
  }
  return std::nullopt;
}

asio::awaitable<HostOutcome> dispatch(const HostCallContext& ctx, HostCallRequest request) {
  const auto family = match_family(request.family);
  if (!family) co_return unsupported(request.family, request.operation);
  switch (*family) {
    case SdkFamily::Family:
      co_return co_await host_family(ctx, request.operation, std::move(request.args));
    case SdkFamily::Settings:
      co_return co_await host_settings(ctx, request.operation, std::move(request.args));
    case SdkFamily::History:
      co_return co_await host_history(ctx, request.operation, std::move(request.args));
    case SdkFamily::Bookmarks:
      co_return co_await host_bookmarks(ctx, request.operation, std::move(request.args));
    case SdkFamily::Extensions:
      co_return co_await host_extensions(ctx, request.operation, std::move(request.args));
    case SdkFamily::Profiles:
      co_return co_await host_profiles_list(ctx, request.operation, std::move(request.args));
    case SdkFamily::Crawl:
      co_return co_await host_crawl(ctx, request.operation, request.args);
    case SdkFamily::Har:
      co_return co_await host_har(ctx, request.operation, request.args);
    case SdkFamily::Visual:
      co_return co_await host_visual(ctx, std::move(request.operation), std::move(request.args));
    case SdkFamily::Pages:
      co_return co_await host_pages(ctx, request.operation, std::move(request.args));
    case SdkFamily::Evaluate:
      co_return co_await host_evaluate(ctx, std::move(request.args));
    case SdkFamily::Cdp:
      co_return co_await host_cdp(ctx, std::move(request.args));
    case SdkFamily::CdpJsonForPage:
      co_return co_await host_cdp_for_page(ctx, std::move(request.args));
    default:
      co_return co_await host_page_family(ctx, request.family, request.operation, std::move(request.args));
  }
}

}  // namespace tovrin_mcp::script::host
