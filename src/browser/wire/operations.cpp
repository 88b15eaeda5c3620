#include "browser/wire/operations.hpp"

#include "domain/operation_codes.hpp"

#include <iterator>
#include <stdexcept>

namespace tovrin_mcp::browser {
namespace {

namespace op = domain::op;

using P = PortOperation;
using D = DeadlineRule;
using L = LossFlag;
using M = MalformedAnswer;
using S = Submission;
using E = BrowserError;

// One operation as written below; the rest of its facts follow from the
// protocol's operation list (finish).
struct Row {
  PortOperation slot;
  std::string_view name;
  std::uint16_t code = 0;       // 0: no protocol operation
  std::uint16_t code_last = 0;  // where the request picks the code from a range; 0: `code` alone
  std::uint16_t version_min = 1;
  std::uint16_t version_max = 0;  // 0: version_min alone
  // The transport's default for the code unless the row asks for its own.
  DeadlineRule deadline_rule = D::TransportDefault;
  // Fixed: requested; EvaluateTimeout: what a timeout of 0 gets; TransportDefault: left out.
  std::uint32_t deadline_ms = 0;
  LossFlag loss = L::None;
  MalformedAnswer malformed = M::None;
  BrowserError refused_request = E::Operation;
  bool development_only = false;
  Submission submission = S::Submitter;
};

// The catalog classes are those of the codes (none for the operations that
// skip the catalog check), and a transport default deadline is the one the
// transport gives the code at the version sent.
constexpr OperationInfo finish(const Row& row) {
  const std::uint16_t last = row.code_last != 0 ? row.code_last : row.code;
  const std::uint8_t classes = row.submission == S::Direct ? 0 : op::class_mask(row.code, last);
  const std::uint32_t deadline_ms = row.deadline_rule == D::TransportDefault
                                        ? op::deadline(row.code, row.version_min).default_ms
                                        : row.deadline_ms;
  return {row.slot,
          row.name,
          row.code,
          last,
          row.version_min,
          row.version_max != 0 ? row.version_max : row.version_min,
          classes,
          row.deadline_rule,
          deadline_ms,
          row.loss,
          row.malformed,
          row.refused_request,
          row.development_only,
          row.submission};
}

// clang-format off
constexpr Row kRows[] = {
    {.slot = P::AbortRawCdpScope, .name = "abort_raw_cdp_scope", .version_min = 0, .deadline_rule = D::None,
     .submission = S::NoRequest},
    {.slot = P::Settings, .name = "settings", .code = op::Settings, .version_max = 2, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown},
    {.slot = P::TypedSettings, .name = "typed_settings", .code = op::Settings, .version_min = 3,
     .version_max = 4, .loss = L::Set, .malformed = M::EvictTransportOutcomeUnknown},
    {.slot = P::HistoryDeleteUrl, .name = "history_delete_url", .code = op::HistoryDeleteUrl, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .submission = S::Dispatch},
    {.slot = P::HistorySearch, .name = "history_search", .code = op::HistorySearch, .loss = L::Clear,
     .malformed = M::KeepOperation},
    {.slot = P::HistoryPreviewDeleteRange, .name = "history_preview_delete_range",
     .code = op::HistoryPreviewDeleteRange, .loss = L::Clear, .malformed = M::KeepOperation,
     .development_only = true},
    {.slot = P::HistoryDeleteRange, .name = "history_delete_range", .code = op::HistoryDeleteRange,
     .loss = L::Set, .malformed = M::EvictTransportOutcomeUnknown, .development_only = true,
     .submission = S::Dispatch},
    {.slot = P::HistoryDeleteRangeWithDispatch, .name = "history_delete_range_with_dispatch",
     .code = op::HistoryDeleteRange, .loss = L::Set, .malformed = M::EvictTransportOutcomeUnknown,
     .development_only = true, .submission = S::Dispatch},
    {.slot = P::ExtensionsList, .name = "extensions_list", .code = op::ExtensionsList, .loss = L::Clear,
     .malformed = M::EvictOperation, .development_only = true},
    {.slot = P::DeveloperModeGet, .name = "developer_mode_get", .code = op::DeveloperModeGet,
     .deadline_rule = D::Fixed, .deadline_ms = 3000, .loss = L::Clear, .malformed = M::EvictOperation,
     .development_only = true},
    {.slot = P::DeveloperModeSet, .name = "developer_mode_set", .code = op::DeveloperModeSet,
     .deadline_rule = D::Fixed, .deadline_ms = 3000, .loss = L::Set, .malformed = M::EvictOperation,
     .development_only = true},
    {.slot = P::ExtensionStateMutation, .name = "extension_state_mutation", .code = op::ExtensionState,
     .deadline_rule = D::Fixed, .deadline_ms = 3000, .loss = L::Set, .malformed = M::EvictOperation,
     .development_only = true},
    {.slot = P::InstallPacked, .name = "install_packed", .code = op::InstallPacked, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .development_only = true},
    {.slot = P::LoadUnpacked, .name = "load_unpacked", .code = op::LoadUnpacked, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .development_only = true},
    {.slot = P::ProfilesList, .name = "profiles_list", .code = op::ProfilesList, .loss = L::Clear,
     .malformed = M::EvictOperation, .development_only = true},
    {.slot = P::HistoryDeleteUrlWithDispatch, .name = "history_delete_url_with_dispatch",
     .code = op::HistoryDeleteUrl, .loss = L::Set, .malformed = M::EvictTransportOutcomeUnknown,
     .submission = S::Dispatch},
    {.slot = P::Bookmarks, .name = "bookmarks", .code = op::BookmarksTree, .code_last = op::BookmarksRemove,
     .loss = L::Mutations, .malformed = M::EvictByMutation, .development_only = true,
     .submission = S::Dispatch},
    {.slot = P::BookmarksWithDispatch, .name = "bookmarks_with_dispatch", .code = op::BookmarksTree,
     .code_last = op::BookmarksRemove, .loss = L::Mutations, .malformed = M::EvictByMutation,
     .development_only = true, .submission = S::Dispatch},
    {.slot = P::BrowserFamilyWithDispatch, .name = "browser_family_with_dispatch", .code = op::kFamilyFirst,
     .code_last = op::kFamilyLast, .loss = L::Mutations, .malformed = M::EvictByMutation,
     .development_only = true, .submission = S::Dispatch},
    {.slot = P::RawCdp, .name = "raw_cdp", .code = op::RawCdp, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown},
    {.slot = P::DevelopmentScreenshot, .name = "development_screenshot", .code = op::DevelopmentScreenshot,
     .loss = L::Clear, .malformed = M::EvictOperation},
    // Creating, changing and closing groups and windows change the browser:
    // a lost connection or a refused answer leaves such a request's outcome
    // in doubt, so it is not reported as never sent (which invites a repeat).
    {.slot = P::DevelopmentTabGroups, .name = "development_tab_groups", .code = op::TabGroups,
     .loss = L::Mutations, .malformed = M::EvictByMutation},
    {.slot = P::DevelopmentWindows, .name = "development_windows", .code = op::Windows, .loss = L::Mutations,
     .malformed = M::EvictByMutation},
    {.slot = P::HistoryQuery, .name = "history_query", .code = op::HistoryQuery, .loss = L::Clear,
     .malformed = M::KeepOperation},
    {.slot = P::Evaluate, .name = "evaluate", .code = op::Evaluate, .deadline_rule = D::EvaluateTimeout,
     .deadline_ms = 30000, .loss = L::Set, .malformed = M::EvictTransportOutcomeUnknown,
     .refused_request = E::InvalidEvaluate, .submission = S::Own},
    {.slot = P::SupportsUploadAssign, .name = "supports_upload_assign", .code = op::UploadAssign,
     .deadline_rule = D::None, .submission = S::NoRequest},
    {.slot = P::UploadAssign, .name = "upload_assign", .code = op::UploadAssign, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .submission = S::Own},
    {.slot = P::QueryTabs, .name = "query_tabs", .code = op::QueryTabs, .loss = L::Set,
     .malformed = M::EvictOperation},
    {.slot = P::CreateTabWithOptions, .name = "create_tab_with_options", .code = op::CreateTabWithOptions,
     .loss = L::Set, .malformed = M::EvictTransportOutcomeUnknown},
    {.slot = P::CloseTab, .name = "close_tab", .code = op::CloseTab, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown},
    {.slot = P::CommitNavigation, .name = "commit_navigation", .code = op::CommitNavigation, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .refused_request = E::InvalidUrl},
    {.slot = P::WaitForCondition, .name = "wait_for_condition", .code = op::WaitForCondition, .loss = L::Clear,
     .malformed = M::EvictOperation},
    {.slot = P::SnapshotAx, .name = "snapshot_ax", .code = op::SnapshotAx, .loss = L::Clear,
     .malformed = M::EvictOperation},
    {.slot = P::ReadContent, .name = "read_content", .code = op::ReadContent, .deadline_rule = D::Fixed,
     .deadline_ms = 10000, .loss = L::Clear, .malformed = M::EvictOperation},
    {.slot = P::CreateTab, .name = "create_tab", .code = op::CreateTab, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .submission = S::Direct},
    {.slot = P::NavigateTab, .name = "navigate_tab", .code = op::NavigateTab, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .submission = S::Direct},
    {.slot = P::ReadPage, .name = "read_page", .code = op::ReadPage, .loss = L::Clear,
     .malformed = M::EvictOperation, .submission = S::Direct},
    {.slot = P::RequestGrant, .name = "request_grant", .code = op::RequestGrant, .version_max = 2,
     .loss = L::Set, .malformed = M::EvictTransportOutcomeUnknown, .submission = S::Own},
    {.slot = P::GrantStatus, .name = "grant_status", .code = op::GrantStatus, .version_max = 2,
     .loss = L::Clear, .malformed = M::EvictOperation, .submission = S::Own},
    {.slot = P::ListActiveGrants, .name = "list_active_grants", .code = op::ListActiveGrants, .version_max = 2,
     .loss = L::Clear, .malformed = M::EvictOperation, .submission = S::Own},
    {.slot = P::ReleaseGrant, .name = "release_grant", .code = op::ReleaseGrant, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown, .submission = S::Own},
    {.slot = P::ListTabs, .name = "list_tabs", .code = op::ListTabs, .loss = L::Clear,
     .malformed = M::EvictOperation, .submission = S::Own},
    {.slot = P::PerformAct, .name = "act", .code = op::Act, .version_min = 2, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown},
    {.slot = P::ScreenshotCapture, .name = "screenshot_capture", .code = op::ScreenshotCapture,
     .loss = L::Clear, .malformed = M::EvictOperation},
    {.slot = P::PdfCapture, .name = "pdf_capture", .code = op::PdfCapture, .loss = L::Clear,
     .malformed = M::EvictOperation},
    {.slot = P::DownloadCapture, .name = "download_capture", .code = op::DownloadCapture, .loss = L::Set,
     .malformed = M::EvictTransportOutcomeUnknown},
};
// clang-format on
static_assert(std::size(kRows) == kPortOperationCount, "one row per operation of the interface");

// A deadline of a row's own is one the transport would not give it anyway.
constexpr bool fixed_deadlines_differ() {
  for (const Row& row : kRows) {
    if (row.deadline_rule == D::Fixed &&
        row.deadline_ms == op::deadline(row.code, row.version_min).default_ms)
      return false;
  }
  return true;
}
static_assert(fixed_deadlines_differ(),
              "a row repeating the transport's deadline leaves it to the transport");

constexpr auto kTable = [] {
  std::array<OperationInfo, kPortOperationCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = finish(kRows[i]);
  return out;
}();

constexpr bool table_in_slot_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].slot) != i) return false;
  }
  return true;
}
static_assert(table_in_slot_order(), "operation table rows must follow the dispatch order");

}  // namespace

const std::array<OperationInfo, kPortOperationCount>& operation_table() {
  return kTable;
}

const OperationInfo& operation_info(PortOperation op) {
  return kTable.at(static_cast<std::size_t>(op));
}

BrowserError malformed_answer_error(PortOperation op, bool mutation) {
  switch (operation_info(op).malformed) {
    case MalformedAnswer::EvictTransportOutcomeUnknown:
      return BrowserError::TransportOutcomeUnknown;
    case MalformedAnswer::EvictByMutation:
      return mutation ? BrowserError::TransportOutcomeUnknown : BrowserError::Operation;
    case MalformedAnswer::None:
    case MalformedAnswer::EvictOperation:
    case MalformedAnswer::KeepOperation:
      break;
  }
  return BrowserError::Operation;
}

bool malformed_answer_evicts(PortOperation op) {
  const MalformedAnswer rule = operation_info(op).malformed;
  return rule == MalformedAnswer::EvictOperation || rule == MalformedAnswer::EvictTransportOutcomeUnknown ||
         rule == MalformedAnswer::EvictByMutation;
}

bool outcome_unknown_on_loss(PortOperation op, bool mutation) {
  switch (operation_info(op).loss) {
    case LossFlag::Set:
      return true;
    case LossFlag::Mutations:
      return mutation;
    case LossFlag::None:
    case LossFlag::Clear:
      break;
  }
  return false;
}

PreparedRequest prepare_request(PortOperation op, Bytes metadata, Bytes body) {
  const OperationInfo& info = operation_info(op);
  const bool fixed_deadline =
      info.deadline_rule == DeadlineRule::Fixed || info.deadline_rule == DeadlineRule::TransportDefault;
  const bool fixed_loss = info.loss == LossFlag::Set || info.loss == LossFlag::Clear;
  if (info.submission == Submission::NoRequest || info.op_first != info.op_last ||
      info.version_min != info.version_max || (info.classes != 0 && !info.has_single_class()) ||
      !fixed_deadline || !fixed_loss) {
    throw std::logic_error("prepare_request: operation has no single submission form");
  }
  PreparedRequest out;
  out.operation = info.op_first;
  out.version = info.version_min;
  out.operation_class = info.single_class();
  out.deadline_ms = info.deadline_ms;
  out.outcome_unknown = info.loss == LossFlag::Set;
  // The single-form operations with a dispatch callback are the history deletions.
  out.mutation = info.submission == Submission::Dispatch;
  out.metadata = std::move(metadata);
  out.body = std::move(body);
  return out;
}

PreparedRequest prepare_request_as(PortOperation op, const RequestForm& form, Bytes metadata, Bytes body) {
  const OperationInfo& info = operation_info(op);
  const bool fixed_deadline =
      info.deadline_rule == DeadlineRule::Fixed || info.deadline_rule == DeadlineRule::TransportDefault;
  const bool class_listed =
      info.classes == 0 ? form.operation_class == 0
                        : form.operation_class < 8 && (info.classes & (1u << form.operation_class)) != 0;
  if (info.submission == Submission::NoRequest || !fixed_deadline || form.operation < info.op_first ||
      form.operation > info.op_last || form.version < info.version_min || form.version > info.version_max ||
      !class_listed) {
    throw std::logic_error("prepare_request_as: form outside the operation's submission forms");
  }
  PreparedRequest out;
  out.operation = form.operation;
  out.version = form.version;
  out.operation_class = form.operation_class;
  out.deadline_ms = info.deadline_ms;
  out.outcome_unknown = outcome_unknown_on_loss(op, form.mutation);
  out.mutation = form.mutation;
  out.metadata = std::move(metadata);
  out.body = std::move(body);
  return out;
}

}  // namespace tovrin_mcp::browser
