/*
 * Serves protocol requests by sending each operation code to its handler in ops, all working on
 * one shared State. A table is built once from the rows of domain::op::kOperations, and each entry
 * pairs a row's version range and class with its handler. handle checks the requested version
 * against that range and against the per-operation caps in state_.operation_versions, then calls
 * the handler while holding mutex_. install registers handle with a DevPeer for every table entry.
 * catalog and offered_catalog publish the same table; offered_catalog lowers each version to its
 * cap and leaves out operations capped to 0.
 */
#include "model/model.hpp"

#include "model/ops.hpp"

#include "domain/operation_codes.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tovrin_mcp::dev_peer::model {

State::State() = default;
State::State(const State&) = default;
State::State(State&&) = default;
State& State::operator=(const State&) = default;
State& State::operator=(State&&) = default;
State::~State() = default;

namespace {

namespace op = domain::op;

using Handler = Reply (*)(State&, const Request&);

// One row of the dispatch table: the operation code, the newest and oldest versions handle
// accepts, the class the catalog reports, and the function that answers.
struct Entry {
  std::uint16_t operation;
  std::uint16_t version;  // the newest the model speaks
  // Requests below this version are answered Unsupported before any state is touched.
  std::uint16_t min_version;
  std::uint32_t operation_class;
  Handler handler;
};

// The handler of every operation; the settings families all go to one.
constexpr std::pair<std::uint16_t, Handler> kHandlers[] = {
    {op::CreateTab, ops::create_tab},
    {op::NavigateTab, ops::navigate_tab},
    {op::ReadPage, ops::read_page},
    {op::RequestGrant, ops::request_grant},
    {op::GrantStatus, ops::grant_status},
    {op::ListActiveGrants, ops::list_active_grants},
    {op::ReleaseGrant, ops::release_grant},
    {op::ListTabs, ops::list_tabs},
    {op::QueryTabs, ops::query_tabs},
    {op::CreateTabWithOptions, ops::create_tab_with_options},
    {op::CloseTab, ops::close_tab},
    {op::CommitNavigation, ops::commit_navigation},
    {op::WaitForCondition, ops::wait_for_condition},
    {op::HistoryQuery, ops::history_query},
    {op::Windows, ops::windows},
    {op::TabGroups, ops::tab_groups},
    {op::DevelopmentScreenshot, ops::development_screenshot},
    {op::SnapshotAx, ops::snapshot_ax},
    {op::ReadContent, ops::read_content},
    {op::Act, ops::act},
    {op::ScreenshotCapture, ops::screenshot_capture},
    {op::PdfCapture, ops::pdf_capture},
    {op::DownloadCapture, ops::download_capture},
    {op::UploadAssign, ops::upload_assign},
    {op::Evaluate, ops::evaluate},
    {op::RawCdp, ops::raw_cdp},
    {op::Settings, ops::settings},
    {op::HistoryDeleteUrl, ops::history_delete_url},
    {op::HistorySearch, ops::history_search},
    {op::HistoryPreviewDeleteRange, ops::history_preview_range},
    {op::HistoryDeleteRange, ops::history_delete_range},
    {op::ExtensionsList, ops::extensions_list},
    {op::DeveloperModeGet, ops::developer_mode},
    {op::DeveloperModeSet, ops::developer_mode},
    {op::ExtensionState, ops::extension_state},
    {op::InstallPacked, ops::extension_install},
    {op::LoadUnpacked, ops::extension_install},
    {op::ProfilesList, ops::profiles_list},
    {op::BookmarksTree, ops::bookmarks},
    {op::BookmarksGet, ops::bookmarks},
    {op::BookmarksSearch, ops::bookmarks},
    {op::BookmarksCreate, ops::bookmarks},
    {op::BookmarksUpdate, ops::bookmarks},
    {op::BookmarksMove, ops::bookmarks},
    {op::BookmarksRemove, ops::bookmarks},
};

// Every code in the inclusive range kFamilyFirst..kFamilyLast goes to ops::family without
// searching kHandlers. Any other code is found by a linear scan, where the first matching pair
// wins. An unknown code returns nullptr, which entries() turns into an error.
Handler handler_of(std::uint16_t operation) {
  if (operation >= op::kFamilyFirst && operation <= op::kFamilyLast) return ops::family;
  for (const auto& [code, handler] : kHandlers) {
    if (code == operation) return handler;
  }
  return nullptr;
}

// Every operation of the protocol, at the versions and class the client looks for.
const std::vector<Entry>& entries() {
  // Built on the first call through a function-local static, so the language makes its
  // initialization thread-safe. Entries keep the order of kOperations, and catalog() and
  // offered_catalog() inherit that order.
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t;
    t.reserve(op::kOperations.size());
    for (const op::Operation& row : op::kOperations) {
      const Handler handler = handler_of(row.code);
      // If any kOperations row lacks a handler, the first call throws std::logic_error. A static
      // whose initializer throws is not marked initialized, so every later call retries and throws
      // again.
      if (handler == nullptr) throw std::logic_error("the stand-in has no handler for an operation");
      t.push_back({row.code, row.newest, row.oldest, row.operation_class, handler});
    }
    return t;
  }();
  return table;
}

}  // namespace

BrowserModel::BrowserModel(State state) : state_(std::move(state)) {}

Reply BrowserModel::handle(const Request& request) {
  const auto& table = entries();
  // Linear search by code; the first entry with the requested operation is used.
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const Entry& e) { return e.operation == request.operation; });
  // Example: an entry with min_version 1 and version 3 answers versions 0 and 4 with Unsupported.
  // This check reads only the immutable table, so it runs before the lock is taken.
  if (it == table.end() || request.version < it->min_version || request.version > it->version) {
    return ops::fail(ops::failure::Unsupported);
  }
  // The lock covers the cap lookup and the handler call, so each handler has exclusive access to
  // state_ for the whole request.
  std::lock_guard lock(mutex_);
  // A fixture cap can only lower the accepted maximum. With a cap of 2, version 3 is refused even
  // though the table allows it. A cap of 0 refuses every version above 0.
  if (const auto cap = state_.operation_versions.find(request.operation);
      cap != state_.operation_versions.end() && request.version > cap->second) {
    return ops::fail(ops::failure::Unsupported);
  }
  return it->handler(state_, request);
}

// Each callback captures this, so the model must outlive every call the peer makes through it.
// Every callback goes through handle, which repeats the table lookup.
void BrowserModel::install(DevPeer& peer) {
  for (const auto& entry : entries()) {
    peer.on(entry.operation, [this](const Request& request) { return handle(request); });
  }
}

// Static and stateless: it reports each entry at its table version and ignores any fixture caps.
std::vector<v7::OperationCatalogEntry> BrowserModel::catalog() {
  std::vector<v7::OperationCatalogEntry> out;
  for (const auto& entry : entries()) out.push_back({entry.operation, entry.version, entry.operation_class});
  return out;
}

// Example: an entry at version 3 with a cap of 1 is offered at 1, one with a cap of 0 is left out,
// and one without a cap stays at 3.
std::vector<v7::OperationCatalogEntry> BrowserModel::offered_catalog() {
  std::vector<v7::OperationCatalogEntry> out;
  // Taken because operation_versions can be changed through with_state while other threads read
  // it.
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
