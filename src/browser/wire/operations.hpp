#pragma once

// The fixed facts of every BrowserPort operation: its protocol operation,
// version and catalog class, the deadline it requests, whether losing the
// connection after submission leaves its effect in doubt, what a malformed
// answer costs, and whether it exists only in development configurations.
// IpcBrowser reads the submission fields from here instead of repeating them.
// The codes, their catalog classes and the transport's deadlines are the
// protocol's list (domain/operation_codes.hpp); the table only picks among them.

#include "browser/error.hpp"
#include "browser/records/common.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tovrin_mcp::browser {

// The interface's operations in dispatch-table order.
enum class PortOperation : std::uint8_t {
  AbortRawCdpScope = 0,
  Settings = 1,
  TypedSettings = 2,
  HistoryDeleteUrl = 3,
  HistorySearch = 4,
  HistoryPreviewDeleteRange = 5,
  HistoryDeleteRange = 6,
  HistoryDeleteRangeWithDispatch = 7,
  ExtensionsList = 8,
  DeveloperModeGet = 9,
  DeveloperModeSet = 10,
  ExtensionStateMutation = 11,
  InstallPacked = 12,
  LoadUnpacked = 13,
  ProfilesList = 14,
  HistoryDeleteUrlWithDispatch = 15,
  Bookmarks = 16,
  BookmarksWithDispatch = 17,
  BrowserFamilyWithDispatch = 18,
  RawCdp = 19,
  DevelopmentScreenshot = 20,
  DevelopmentTabGroups = 21,
  DevelopmentWindows = 22,
  HistoryQuery = 23,
  Evaluate = 24,
  SupportsUploadAssign = 25,
  UploadAssign = 26,
  QueryTabs = 27,
  CreateTabWithOptions = 28,
  CloseTab = 29,
  CommitNavigation = 30,
  WaitForCondition = 31,
  SnapshotAx = 32,
  ReadContent = 33,
  CreateTab = 34,
  NavigateTab = 35,
  ReadPage = 36,
  RequestGrant = 37,
  GrantStatus = 38,
  ListActiveGrants = 39,
  ReleaseGrant = 40,
  ListTabs = 41,
  PerformAct = 42,  // act
  ScreenshotCapture = 43,
  PdfCapture = 44,
  DownloadCapture = 45,
};

inline constexpr std::size_t kPortOperationCount = 46;

// How an operation reaches the browser.
enum class Submission : std::uint8_t {
  NoRequest,  // sends nothing
  Submitter,  // the shared path: catalog check, cancellation, submit, outcome mapping
  Dispatch,   // the shared path, running the caller's dispatch callback before submitting
  Direct,     // a fixed version without a catalog check (operations 1 to 3, which every browser lists)
  Own,        // its own catalog check and its own outcome mapping
};

enum class DeadlineRule : std::uint8_t {
  None,              // no request
  Fixed,             // deadline_ms is requested
  TransportDefault,  // the transport's default for the operation and version, which deadline_ms repeats
  EvaluateTimeout,   // min(timeout_ms, 30000); deadline_ms is the default a timeout of 0 gets
};

// Whether losing the connection after submission leaves the effect in doubt
// (TransportOutcomeUnknown) rather than nothing done (Unavailable).
enum class LossFlag : std::uint8_t { None, Set, Clear, Mutations };

// What an answer the decoder refuses gives.
enum class MalformedAnswer : std::uint8_t {
  None,                          // no answer
  EvictOperation,                // evict the connection, then Operation
  EvictTransportOutcomeUnknown,  // evict the connection, then TransportOutcomeUnknown
  KeepOperation,                 // Operation, the connection stays
  EvictByMutation,               // evict; TransportOutcomeUnknown for a mutation, Operation for a read
};

struct OperationInfo {
  PortOperation slot;
  std::string_view name;
  // The protocol operation; a range where the kind of request picks it.
  // For an operation without a request, the one its catalog check looks for (or 0).
  std::uint16_t op_first;
  std::uint16_t op_last;
  // The lowest version required and sent; the highest the operation may choose.
  std::uint16_t version_min;
  std::uint16_t version_max;
  // Bit n set: the catalog must list the operation with class n. 0: no check.
  std::uint8_t classes;
  DeadlineRule deadline_rule;
  std::uint32_t deadline_ms;
  LossFlag loss;
  MalformedAnswer malformed;
  // The failure of arguments the encoder refuses (nothing is sent).
  BrowserError refused_request;
  bool development_only;
  Submission submission;

  // The class when exactly one is listed.
  [[nodiscard]] constexpr std::uint32_t single_class() const {
    for (std::uint32_t c = 0; c < 8; ++c) {
      if (classes == (1u << c)) return c;
    }
    return 0;
  }
  [[nodiscard]] constexpr bool has_single_class() const {
    return classes != 0 && (classes & (classes - 1)) == 0;
  }
};

[[nodiscard]] const OperationInfo& operation_info(PortOperation op);
[[nodiscard]] const std::array<OperationInfo, kPortOperationCount>& operation_table();

// The error a refused answer gives; `mutation` matters only for the
// operations whose rule depends on it.
[[nodiscard]] BrowserError malformed_answer_error(PortOperation op, bool mutation = false);
// Whether a refused answer evicts the connection that carried it.
[[nodiscard]] bool malformed_answer_evicts(PortOperation op);

// Whether losing the connection after submitting `op` leaves its effect in
// doubt; `mutation` matters only for the operations whose rule depends on it.
[[nodiscard]] bool outcome_unknown_on_loss(PortOperation op, bool mutation = false);

// The catalog lookup of the connection at hand: whether some entry lists
// `operation` at `min_version` or higher with exactly `operation_class`.
// Selections that depend on what the browser offers take it, so they stay
// pure functions the connection layer feeds with its cached catalog.
using CatalogCheck =
    std::function<bool(std::uint16_t operation, std::uint16_t min_version, std::uint32_t operation_class)>;

// What the submitter needs besides the caller's context: the request of an
// operation with its fixed submission fields.
struct PreparedRequest {
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  std::uint32_t operation_class = 0;  // checked against the catalog, not sent
  std::uint32_t deadline_ms = 0;      // requested; the transport clamps it
  bool outcome_unknown = false;
  // The request changes browser data (always for the history deletions; by
  // request for bookmarks, families, tab groups and windows): a dispatch
  // callback, where the operation takes one, runs after the catalog check and
  // before submission, and a refused answer is judged as a mutation's
  // (malformed_answer_error).
  bool mutation = false;
  Bytes metadata;
  Bytes body;
};

// The request of `op` around encoded payloads, for an operation with one code,
// one version and at most one class. Asking it of another is a bug (throws).
[[nodiscard]] PreparedRequest prepare_request(PortOperation op, Bytes metadata, Bytes body = {});

// The submission form an operation with several codes, versions or classes
// chose for one request (settings schema, bookmark kind, family code,
// grant version, or whether a tab group or window request is a mutation).
struct RequestForm {
  std::uint16_t operation = 0;
  std::uint16_t version = 0;
  std::uint32_t operation_class = 0;
  bool mutation = false;
};

// The request of `op` in the chosen form. The deadline is the operation's
// and the outcome-unknown flag follows its loss rule (for the operations
// whose rule depends on it, `form.mutation`). A form outside the operation's
// codes, versions or classes is a bug (throws).
[[nodiscard]] PreparedRequest prepare_request_as(PortOperation op, const RequestForm& form, Bytes metadata,
                                                 Bytes body = {});

}  // namespace tovrin_mcp::browser
