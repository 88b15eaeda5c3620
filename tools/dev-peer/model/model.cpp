#include "model/model.hpp"

#include "model/ops.hpp"

#include <algorithm>
#include <utility>

namespace tovrin_mcp::dev_peer::model {

namespace {

using Handler = Reply (*)(State&, const Request&);

struct Entry {
  std::uint16_t operation;
  std::uint16_t version;  // the newest the model speaks
  std::uint16_t min_version;
  std::uint32_t operation_class;
  Handler handler;
};

// Version and class per operation are the ones the client looks for.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t{
        {0x001, 1, 1, 4, ops::create_tab},
        {0x002, 1, 1, 4, ops::navigate_tab},
        {0x003, 1, 1, 2, ops::read_page},
        {0x100, 2, 1, 4, ops::request_grant},
        {0x101, 2, 1, 0, ops::grant_status},
        {0x102, 2, 1, 2, ops::list_active_grants},
        {0x103, 1, 1, 4, ops::release_grant},
        {0x200, 1, 1, 2, ops::list_tabs},
        {0x201, 1, 1, 2, ops::query_tabs},
        {0x202, 1, 1, 4, ops::create_tab_with_options},
        {0x203, 1, 1, 4, ops::close_tab},
        {0x210, 1, 1, 4, ops::commit_navigation},
        {0x211, 1, 1, 0, ops::wait_for_condition},
        {0x220, 1, 1, 2, ops::history_query},
        {0x221, 1, 1, 4, ops::windows},
        {0x222, 1, 1, 4, ops::tab_groups},
        {0x223, 1, 1, 2, ops::development_screenshot},
        {0x300, 1, 1, 2, ops::snapshot_ax},
        {0x400, 1, 1, 2, ops::read_content},
        {0x500, 2, 2, 4, ops::act},
        {0x600, 1, 1, 2, ops::screenshot_capture},
        {0x610, 1, 1, 2, ops::pdf_capture},
        {0x620, 1, 1, 6, ops::download_capture},
        {0x630, 1, 1, 5, ops::upload_assign},
        {0x700, 1, 1, 7, ops::evaluate},
        {0x710, 1, 1, 7, ops::raw_cdp},
        {0x800, 4, 1, 4, ops::settings},
        {0x810, 1, 1, 5, ops::history_delete_url},
        {0x811, 1, 1, 2, ops::history_search},
        {0x812, 1, 1, 2, ops::history_preview_range},
        {0x813, 1, 1, 4, ops::history_delete_range},
        {0x820, 1, 1, 2, ops::extensions_list},
        {0x821, 1, 1, 4, ops::developer_mode},
        {0x822, 1, 1, 4, ops::developer_mode},
        {0x823, 1, 1, 5, ops::extension_state},
        {0x824, 1, 1, 5, ops::extension_install},
        {0x825, 1, 1, 5, ops::extension_install},
        {0x830, 1, 1, 2, ops::profiles_list},
        {0x840, 1, 1, 2, ops::bookmarks},
        {0x841, 1, 1, 2, ops::bookmarks},
        {0x842, 1, 1, 3, ops::bookmarks},
        {0x843, 1, 1, 7, ops::bookmarks},
        {0x844, 1, 1, 7, ops::bookmarks},
        {0x845, 1, 1, 6, ops::bookmarks},
        {0x846, 1, 1, 4, ops::bookmarks},
    };
    // Settings families: even codes read (class 3), odd codes mutate (class 7).
    for (std::uint16_t op = 0x850; op <= 0x86F; ++op) {
      t.push_back({op, 1, 1, (op % 2 == 0) ? 3u : 7u, ops::family});
    }
    return t;
  }();
  return table;
}

}  // namespace

BrowserModel::BrowserModel(State state) : state_(std::move(state)) {}

Reply BrowserModel::handle(const Request& request) {
  const auto& table = entries();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const Entry& e) { return e.operation == request.operation; });
  if (it == table.end() || request.version < it->min_version || request.version > it->version) {
    return ops::fail(ops::kUnsupported);
  }
  std::lock_guard lock(mutex_);
  if (const auto cap = state_.operation_versions.find(request.operation);
      cap != state_.operation_versions.end() && request.version > cap->second) {
    return ops::fail(ops::kUnsupported);
  }
  return it->handler(state_, request);
}

void BrowserModel::install(DevPeer& peer) {
  for (const auto& entry : entries()) {
    peer.on(entry.operation, [this](const Request& request) { return handle(request); });
  }
}

std::vector<v7::OperationCatalogEntry> BrowserModel::catalog() {
  std::vector<v7::OperationCatalogEntry> out;
  for (const auto& entry : entries()) out.push_back({entry.operation, entry.version, entry.operation_class});
  return out;
}

std::vector<v7::OperationCatalogEntry> BrowserModel::offered_catalog() {
  std::vector<v7::OperationCatalogEntry> out;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries()) {
    std::uint16_t version = entry.version;
    if (const auto cap = state_.operation_versions.find(entry.operation); cap != state_.operation_versions.end()) {
      version = std::min(version, cap->second);
    }
    if (version == 0) continue;
    out.push_back({entry.operation, version, entry.operation_class});
  }
  return out;
}

}  // namespace tovrin_mcp::dev_peer::model
