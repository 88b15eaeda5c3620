#include "browser/wire/operations.hpp"

#include <stdexcept>

namespace tovrin_mcp::browser {
namespace {

constexpr std::uint8_t cls(std::uint32_t c) {
  return static_cast<std::uint8_t>(1u << c);
}

using P = PortOperation;
using D = DeadlineRule;
using L = LossFlag;
using M = MalformedAnswer;
using S = Submission;
using E = BrowserError;

constexpr bool kDev = true;
constexpr bool kAny = false;

constexpr std::array<OperationInfo, kPortOperationCount> kTable{{
    {P::AbortRawCdpScope, "abort_raw_cdp_scope", 0, 0, 0, 0, 0, D::None, 0, L::None, M::None, E::Operation,
     kAny, S::NoRequest},
    {P::Settings, "settings", 0x800, 0x800, 1, 2, cls(4), D::Fixed, 3000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Submitter},
    {P::TypedSettings, "typed_settings", 0x800, 0x800, 3, 4, cls(4), D::Fixed, 3000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Submitter},
    {P::HistoryDeleteUrl, "history_delete_url", 0x810, 0x810, 1, 1, cls(5), D::Fixed, 5000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Dispatch},
    {P::HistorySearch, "history_search", 0x811, 0x811, 1, 1, cls(2), D::Fixed, 5000, L::Clear,
     M::KeepOperation, E::Operation, kAny, S::Submitter},
    {P::HistoryPreviewDeleteRange, "history_preview_delete_range", 0x812, 0x812, 1, 1, cls(2), D::Fixed, 5000,
     L::Clear, M::KeepOperation, E::Operation, kDev, S::Submitter},
    {P::HistoryDeleteRange, "history_delete_range", 0x813, 0x813, 1, 1, cls(4), D::Fixed, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kDev, S::Dispatch},
    {P::HistoryDeleteRangeWithDispatch, "history_delete_range_with_dispatch", 0x813, 0x813, 1, 1, cls(4),
     D::Fixed, 30000, L::Set, M::EvictTransportOutcomeUnknown, E::Operation, kDev, S::Dispatch},
    {P::ExtensionsList, "extensions_list", 0x820, 0x820, 1, 1, cls(2), D::Fixed, 3000, L::Clear,
     M::EvictOperation, E::Operation, kDev, S::Submitter},
    {P::DeveloperModeGet, "developer_mode_get", 0x821, 0x821, 1, 1, cls(4), D::Fixed, 3000, L::Clear,
     M::EvictOperation, E::Operation, kDev, S::Submitter},
    {P::DeveloperModeSet, "developer_mode_set", 0x822, 0x822, 1, 1, cls(4), D::Fixed, 3000, L::Set,
     M::EvictOperation, E::Operation, kDev, S::Submitter},
    {P::ExtensionStateMutation, "extension_state_mutation", 0x823, 0x823, 1, 1, cls(5), D::Fixed, 3000,
     L::Set, M::EvictOperation, E::Operation, kDev, S::Submitter},
    {P::InstallPacked, "install_packed", 0x824, 0x824, 1, 1, cls(5), D::Fixed, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kDev, S::Submitter},
    {P::LoadUnpacked, "load_unpacked", 0x825, 0x825, 1, 1, cls(5), D::Fixed, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kDev, S::Submitter},
    {P::ProfilesList, "profiles_list", 0x830, 0x830, 1, 1, cls(2), D::Fixed, 3000, L::Clear,
     M::EvictOperation, E::Operation, kDev, S::Submitter},
    {P::HistoryDeleteUrlWithDispatch, "history_delete_url_with_dispatch", 0x810, 0x810, 1, 1, cls(5),
     D::Fixed, 5000, L::Set, M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Dispatch},
    {P::Bookmarks, "bookmarks", 0x840, 0x846, 1, 1,
     static_cast<std::uint8_t>(cls(2) | cls(3) | cls(4) | cls(6) | cls(7)), D::Fixed, 5000, L::Mutations,
     M::EvictByMutation, E::Operation, kDev, S::Dispatch},
    {P::BookmarksWithDispatch, "bookmarks_with_dispatch", 0x840, 0x846, 1, 1,
     static_cast<std::uint8_t>(cls(2) | cls(3) | cls(4) | cls(6) | cls(7)), D::Fixed, 5000, L::Mutations,
     M::EvictByMutation, E::Operation, kDev, S::Dispatch},
    {P::BrowserFamilyWithDispatch, "browser_family_with_dispatch", 0x850, 0x86F, 1, 1,
     static_cast<std::uint8_t>(cls(3) | cls(7)), D::Fixed, 30000, L::Mutations, M::EvictByMutation,
     E::Operation, kDev, S::Dispatch},
    {P::RawCdp, "raw_cdp", 0x710, 0x710, 1, 1, cls(7), D::TransportDefault, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Submitter},
    {P::DevelopmentScreenshot, "development_screenshot", 0x223, 0x223, 1, 1, cls(2), D::TransportDefault,
     15000, L::Clear, M::EvictOperation, E::Operation, kAny, S::Submitter},
    // Creating, changing and closing groups and windows change the browser:
    // a lost connection or a refused answer leaves such a request's outcome
    // in doubt, so it is not reported as never sent (which invites a repeat).
    {P::DevelopmentTabGroups, "development_tab_groups", 0x222, 0x222, 1, 1, cls(4), D::TransportDefault,
     30000, L::Mutations, M::EvictByMutation, E::Operation, kAny, S::Submitter},
    {P::DevelopmentWindows, "development_windows", 0x221, 0x221, 1, 1, cls(4), D::TransportDefault, 30000,
     L::Mutations, M::EvictByMutation, E::Operation, kAny, S::Submitter},
    {P::HistoryQuery, "history_query", 0x220, 0x220, 1, 1, cls(2), D::TransportDefault, 5000, L::Clear,
     M::KeepOperation, E::Operation, kAny, S::Submitter},
    {P::Evaluate, "evaluate", 0x700, 0x700, 1, 1, cls(7), D::EvaluateTimeout, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::InvalidEvaluate, kAny, S::Own},
    {P::SupportsUploadAssign, "supports_upload_assign", 0x630, 0x630, 1, 1, cls(5), D::None, 0, L::None,
     M::None, E::Operation, kAny, S::NoRequest},
    {P::UploadAssign, "upload_assign", 0x630, 0x630, 1, 1, cls(5), D::TransportDefault, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Own},
    {P::QueryTabs, "query_tabs", 0x201, 0x201, 1, 1, cls(2), D::Fixed, 3000, L::Set, M::EvictOperation,
     E::Operation, kAny, S::Submitter},
    {P::CreateTabWithOptions, "create_tab_with_options", 0x202, 0x202, 1, 1, cls(4), D::Fixed, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Submitter},
    {P::CloseTab, "close_tab", 0x203, 0x203, 1, 1, cls(4), D::Fixed, 3000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Submitter},
    {P::CommitNavigation, "commit_navigation", 0x210, 0x210, 1, 1, cls(4), D::Fixed, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::InvalidUrl, kAny, S::Submitter},
    {P::WaitForCondition, "wait_for_condition", 0x211, 0x211, 1, 1, cls(0), D::Fixed, 35000, L::Clear,
     M::EvictOperation, E::Operation, kAny, S::Submitter},
    {P::SnapshotAx, "snapshot_ax", 0x300, 0x300, 1, 1, cls(2), D::Fixed, 10000, L::Clear, M::EvictOperation,
     E::Operation, kAny, S::Submitter},
    {P::ReadContent, "read_content", 0x400, 0x400, 1, 1, cls(2), D::Fixed, 10000, L::Clear, M::EvictOperation,
     E::Operation, kAny, S::Submitter},
    {P::CreateTab, "create_tab", 0x001, 0x001, 1, 1, 0, D::Fixed, 3000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Direct},
    {P::NavigateTab, "navigate_tab", 0x002, 0x002, 1, 1, 0, D::Fixed, 3000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Direct},
    {P::ReadPage, "read_page", 0x003, 0x003, 1, 1, 0, D::Fixed, 3000, L::Clear, M::EvictOperation,
     E::Operation, kAny, S::Direct},
    {P::RequestGrant, "request_grant", 0x100, 0x100, 1, 2, cls(4), D::Fixed, 3000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Own},
    {P::GrantStatus, "grant_status", 0x101, 0x101, 1, 2, cls(0), D::Fixed, 3000, L::Clear, M::EvictOperation,
     E::Operation, kAny, S::Own},
    {P::ListActiveGrants, "list_active_grants", 0x102, 0x102, 1, 2, cls(2), D::Fixed, 3000, L::Clear,
     M::EvictOperation, E::Operation, kAny, S::Own},
    {P::ReleaseGrant, "release_grant", 0x103, 0x103, 1, 1, cls(4), D::Fixed, 3000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Own},
    {P::ListTabs, "list_tabs", 0x200, 0x200, 1, 1, cls(2), D::Fixed, 3000, L::Clear, M::EvictOperation,
     E::Operation, kAny, S::Own},
    {P::PerformAct, "act", 0x500, 0x500, 2, 2, cls(4), D::TransportDefault, 10000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Submitter},
    {P::ScreenshotCapture, "screenshot_capture", 0x600, 0x600, 1, 1, cls(2), D::TransportDefault, 10000,
     L::Clear, M::EvictOperation, E::Operation, kAny, S::Submitter},
    {P::PdfCapture, "pdf_capture", 0x610, 0x610, 1, 1, cls(2), D::TransportDefault, 15000, L::Clear,
     M::EvictOperation, E::Operation, kAny, S::Submitter},
    {P::DownloadCapture, "download_capture", 0x620, 0x620, 1, 1, cls(6), D::TransportDefault, 30000, L::Set,
     M::EvictTransportOutcomeUnknown, E::Operation, kAny, S::Submitter},
}};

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
