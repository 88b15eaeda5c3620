#pragma once

// The browser protocol's operations, each named once: its code, the versions
// this system speaks, the catalog class the browser lists it with and the
// deadline the transport gives it. The client's operation facts, the
// transport's deadline table, the grant codec and both modes of the stand-in
// browser read this list; a new operation is one code and one row here.
// Beside them, the codes an operation fails with.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovrin_mcp::domain::op {

// Operation codes as they travel. Codes 1 to 3 are the ones every browser lists.
enum Code : std::uint16_t {
  CreateTab = 0x001,
  NavigateTab = 0x002,
  ReadPage = 0x003,
  RequestGrant = 0x100,
  GrantStatus = 0x101,
  ListActiveGrants = 0x102,
  ReleaseGrant = 0x103,
  ListTabs = 0x200,
  QueryTabs = 0x201,
  CreateTabWithOptions = 0x202,
  CloseTab = 0x203,
  CommitNavigation = 0x210,
  WaitForCondition = 0x211,
  HistoryQuery = 0x220,
  Windows = 0x221,
  TabGroups = 0x222,
  DevelopmentScreenshot = 0x223,
  SnapshotAx = 0x300,
  ReadContent = 0x400,
  Act = 0x500,
  ScreenshotCapture = 0x600,
  PdfCapture = 0x610,
  DownloadCapture = 0x620,
  UploadAssign = 0x630,
  Evaluate = 0x700,
  RawCdp = 0x710,
  Settings = 0x800,
  HistoryDeleteUrl = 0x810,
  HistorySearch = 0x811,
  HistoryPreviewDeleteRange = 0x812,
  HistoryDeleteRange = 0x813,
  ExtensionsList = 0x820,
  DeveloperModeGet = 0x821,
  DeveloperModeSet = 0x822,
  ExtensionState = 0x823,
  InstallPacked = 0x824,
  LoadUnpacked = 0x825,
  ProfilesList = 0x830,
  BookmarksTree = 0x840,
  BookmarksGet = 0x841,  // a node or its children
  BookmarksSearch = 0x842,
  BookmarksCreate = 0x843,
  BookmarksUpdate = 0x844,
  BookmarksMove = 0x845,
  BookmarksRemove = 0x846,  // a bookmark or a whole tree
};

// Why the browser failed an operation: the error code of an answer ended with
// status 1. The client maps each to its own error (a code it does not know
// means the operation failed); the stand-in answers with them.
namespace failure {
enum Code : std::uint32_t {
  BadRequest = 1,  // the request did not decode
  AuthorizationDenied = 3,
  TargetClosed = 4,
  Refused = 5,  // the browser would not do it
  InvalidUrl = 6,
  NavigationPending = 7,
  DocumentChanged = 8,
  RendererTimeout = 9,
  Unsupported = 12,
  UrlRefused = 13,  // a navigation's URL the browser will not open
  ResourceLimit = 14,
  StaleReference = 16,
  NavigationUnavailable = 17,
  DialogPending = 18,
  InvalidSelector = 19,
  CaptureUnavailable = 20,
  UnsafeDownload = 21,
  DownloadInterrupted = 22,
};
}  // namespace failure

// The settings families: family f reads with code kFamilyFirst + 2f and
// changes with the code after it.
inline constexpr std::size_t kFamilyCount = 16;
inline constexpr std::uint16_t kFamilyFirst = 0x850;
inline constexpr std::uint16_t kFamilyLast = kFamilyFirst + 2 * kFamilyCount - 1;

[[nodiscard]] constexpr std::uint16_t family_code(std::size_t family_id, bool mutating) {
  return static_cast<std::uint16_t>(kFamilyFirst + 2 * family_id + (mutating ? 1 : 0));
}

// The catalog class the browser lists an operation with. The numbers are the
// browser's and mean nothing to the client beyond bit 2 (value 4): an
// operation whose class has it is reported with an unknown outcome when it is
// given up after sending. The names say which operations carry each class.
enum Class : std::uint8_t {
  Status = 0,    // waits and grant status
  Read = 2,      // reads of tabs, pages, captures, history and lists
  Query = 3,     // bookmark search and settings-family reads
  Change = 4,    // tab, navigation, settings, grant and other plain changes
  Manage = 5,    // history deletion by URL, extension changes, uploads
  Transfer = 6,  // downloads and bookmark moves
  Script = 7,    // page scripts, raw CDP, bookmark writes and settings-family changes
};

// The catalog-check mask of one class: bit n for class n.
[[nodiscard]] constexpr std::uint8_t class_bit(Class c) {
  return static_cast<std::uint8_t>(1u << c);
}

// A request's deadline when the caller asks for none, and the most it may ask.
struct Deadline {
  std::uint32_t default_ms = 3000;
  std::uint32_t cap_ms = 3000;
};

// What the transport gives a code or version it has no row for.
inline constexpr Deadline kFallbackDeadline{};

struct Operation {
  std::uint16_t code = 0;
  // The versions this system speaks: the oldest, and the newest the stand-in
  // offers (the client picks within the range where the catalog allows).
  std::uint16_t oldest = 1;
  std::uint16_t newest = 1;
  Class operation_class = Status;
  // At every version from oldest to newest; other versions get the fallback.
  Deadline deadline = kFallbackDeadline;
};

namespace detail {

inline constexpr std::array kFixedOperations = std::to_array<Operation>({
    {.code = CreateTab, .operation_class = Change},
    {.code = NavigateTab, .operation_class = Change},
    {.code = ReadPage, .operation_class = Read},
    {.code = RequestGrant, .newest = 2, .operation_class = Change},
    {.code = GrantStatus, .newest = 2, .operation_class = Status},
    {.code = ListActiveGrants, .newest = 2, .operation_class = Read},
    {.code = ReleaseGrant, .operation_class = Change},
    {.code = ListTabs, .operation_class = Read},
    {.code = QueryTabs, .operation_class = Read},
    {.code = CreateTabWithOptions, .operation_class = Change, .deadline = {30000, 30000}},
    {.code = CloseTab, .operation_class = Change},
    {.code = CommitNavigation, .operation_class = Change, .deadline = {30000, 30000}},
    {.code = WaitForCondition, .operation_class = Status, .deadline = {35000, 35000}},
    {.code = HistoryQuery, .operation_class = Read, .deadline = {5000, 5000}},
    {.code = Windows, .operation_class = Change, .deadline = {30000, 30000}},
    {.code = TabGroups, .operation_class = Change, .deadline = {30000, 30000}},
    {.code = DevelopmentScreenshot, .operation_class = Read, .deadline = {15000, 30000}},
    {.code = SnapshotAx, .operation_class = Read, .deadline = {10000, 30000}},
    {.code = ReadContent, .operation_class = Read, .deadline = {30000, 30000}},
    {.code = Act, .oldest = 2, .newest = 2, .operation_class = Change, .deadline = {10000, 15000}},
    {.code = ScreenshotCapture, .operation_class = Read, .deadline = {10000, 30000}},
    {.code = PdfCapture, .operation_class = Read, .deadline = {15000, 30000}},
    {.code = DownloadCapture, .operation_class = Transfer, .deadline = {30000, 120000}},
    {.code = UploadAssign, .operation_class = Manage, .deadline = {30000, 120000}},
    {.code = Evaluate, .operation_class = Script, .deadline = {30000, 30000}},
    {.code = RawCdp, .operation_class = Script, .deadline = {30000, 30000}},
    {.code = Settings, .newest = 4, .operation_class = Change},
    {.code = HistoryDeleteUrl, .operation_class = Manage, .deadline = {5000, 5000}},
    {.code = HistorySearch, .operation_class = Read, .deadline = {5000, 5000}},
    {.code = HistoryPreviewDeleteRange, .operation_class = Read, .deadline = {5000, 5000}},
    {.code = HistoryDeleteRange, .operation_class = Change, .deadline = {30000, 30000}},
    {.code = ExtensionsList, .operation_class = Read},
    {.code = DeveloperModeGet, .operation_class = Change, .deadline = {30000, 30000}},
    {.code = DeveloperModeSet, .operation_class = Change, .deadline = {30000, 30000}},
    {.code = ExtensionState, .operation_class = Manage, .deadline = {30000, 30000}},
    {.code = InstallPacked, .operation_class = Manage, .deadline = {30000, 30000}},
    {.code = LoadUnpacked, .operation_class = Manage, .deadline = {30000, 30000}},
    {.code = ProfilesList, .operation_class = Read},
    {.code = BookmarksTree, .operation_class = Read, .deadline = {5000, 5000}},
    {.code = BookmarksGet, .operation_class = Read, .deadline = {5000, 5000}},
    {.code = BookmarksSearch, .operation_class = Query, .deadline = {5000, 5000}},
    {.code = BookmarksCreate, .operation_class = Script, .deadline = {5000, 5000}},
    {.code = BookmarksUpdate, .operation_class = Script, .deadline = {5000, 5000}},
    {.code = BookmarksMove, .operation_class = Transfer, .deadline = {5000, 5000}},
    {.code = BookmarksRemove, .operation_class = Change, .deadline = {5000, 5000}},
});

inline constexpr Deadline kFamilyDeadline{30000, 30000};

}  // namespace detail

// Every operation in ascending code order, the settings families last.
inline constexpr auto kOperations = [] {
  std::array<Operation, detail::kFixedOperations.size() + 2 * kFamilyCount> out{};
  std::size_t n = 0;
  for (const Operation& row : detail::kFixedOperations) out[n++] = row;
  for (std::size_t family = 0; family < kFamilyCount; ++family) {
    for (const bool mutating : {false, true}) {
      out[n++] = {.code = family_code(family, mutating),
                  .operation_class = mutating ? Script : Query,
                  .deadline = detail::kFamilyDeadline};
    }
  }
  return out;
}();

static_assert(
    [] {
      for (std::size_t i = 1; i < kOperations.size(); ++i) {
        if (kOperations[i - 1].code >= kOperations[i].code) return false;
      }
      return true;
    }(),
    "operations must be listed once each, in ascending code order");

// The index of `code` in kOperations; kOperations.size() for a code this
// system does not know.
[[nodiscard]] constexpr std::size_t index_of(std::uint16_t code) {
  std::size_t i = 0;
  while (i < kOperations.size() && kOperations[i].code != code) ++i;
  return i;
}

// The class of a known code (Status for an unknown one).
[[nodiscard]] constexpr Class class_of(std::uint16_t code) {
  const std::size_t i = index_of(code);
  return i < kOperations.size() ? kOperations[i].operation_class : Status;
}

// The catalog-check mask of every known code from `first` to `last`.
[[nodiscard]] constexpr std::uint8_t class_mask(std::uint16_t first, std::uint16_t last) {
  std::uint8_t mask = 0;
  for (const Operation& row : kOperations) {
    if (row.code >= first && row.code <= last)
      mask = static_cast<std::uint8_t>(mask | class_bit(row.operation_class));
  }
  return mask;
}

// The deadline of `code` at `version`.
[[nodiscard]] constexpr Deadline deadline(std::uint16_t code, std::uint16_t version) {
  const std::size_t i = index_of(code);
  if (i == kOperations.size()) return kFallbackDeadline;
  const Operation& row = kOperations[i];
  return version < row.oldest || version > row.newest ? kFallbackDeadline : row.deadline;
}

}  // namespace tovrin_mcp::domain::op
