#pragma once

// The records that BrowserPort operations take and return. Tabs are named by
// domain::TabRef (16-byte token and tab number); page generations are u32.

#include "domain/ids.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovrin_mcp::browser {

using Bytes = std::vector<std::uint8_t>;
// Identity of the accessibility snapshot whose element references an
// operation names; all zero where it names none.
using SnapshotId = domain::Bytes16;

// A one-shot action that an operation whose effect matters even when its
// answer is lost runs after its catalog check and before it submits.
using DispatchCallback = std::move_only_function<void()>;

// ---- Tabs ------------------------------------------------------------------

// Query scopes of query_tabs.
inline constexpr std::uint8_t kTabScopeAll = 1;
inline constexpr std::uint8_t kTabScopeActive = 2;

// Ownership of a tab record.
inline constexpr std::uint8_t kTabOwnershipMine = 1;
inline constexpr std::uint8_t kTabOwnershipUser = 2;
inline constexpr std::uint8_t kTabOwnershipUnrestricted = 3;

struct TabRecord {
  std::string url;    // at most 16384 bytes
  std::string title;  // at most 4096 bytes
  domain::TabRef tab;
  std::uint32_t generation = 0;  // never 0
  // Bits 0 to 2 of the record's state byte, carried for the browser.
  bool state_bit0 = false;
  bool state_bit1 = false;
  bool state_bit2 = false;
  std::uint8_t ownership = 0;  // 1 mine, 2 user, 3 unrestricted
  friend bool operator==(const TabRecord&, const TabRecord&) = default;
};

struct TabCreateSuccess {
  std::string url;
  std::string title;
  domain::TabRef tab;
  std::uint32_t generation = 0;  // always 1: a new tab's first page
  bool state_bit0 = false;
  friend bool operator==(const TabCreateSuccess&, const TabCreateSuccess&) = default;
};

// ---- Page reading and navigation -------------------------------------------

inline constexpr std::uint8_t kSnapshotModeFull = 1;
inline constexpr std::uint8_t kSnapshotModeInteractive = 2;

struct AxSnapshotSuccess {
  std::string url;
  std::string title;
  std::string text;  // the snapshot, its [ref=eN] handles numbered e1, e2, ... in order
  SnapshotId snapshot_id{};
  std::uint64_t total_length = 0;  // length of the complete text
  std::uint32_t generation = 0;
  std::uint32_t reference_count = 0;
  std::uint8_t mode = 0;
  bool truncated = false;
  bool state_bit1 = false;
  bool state_bit2 = false;
  std::uint8_t depth = 0;
  friend bool operator==(const AxSnapshotSuccess&, const AxSnapshotSuccess&) = default;
};

// Content kinds of read_content.
inline constexpr std::uint8_t kContentMarkdown = 1;
inline constexpr std::uint8_t kContentText = 2;
inline constexpr std::uint8_t kContentLinks = 3;
inline constexpr std::uint8_t kContentConsole = 4;
// Content option bit 0 is set exactly when a selector is given. Markdown
// allows bits 0 to 3, text and links bit 0 only, console entries none.
inline constexpr std::uint8_t kContentOptionSelector = 1;

struct ContentReadSuccess {
  std::string header_text;
  std::string content;
  std::optional<std::uint32_t> item_count;  // console entries only
  std::uint64_t total_length = 0;
  std::uint32_t generation = 0;
  bool truncated = false;
  bool state_bit1 = false;
  std::uint8_t kind = 0;
  friend bool operator==(const ContentReadSuccess&, const ContentReadSuccess&) = default;
};

// Navigation kinds and levels of commit_navigation.
inline constexpr std::uint8_t kNavigateUrl = 1;
inline constexpr std::uint8_t kNavigateBack = 2;
inline constexpr std::uint8_t kNavigateForward = 3;
inline constexpr std::uint8_t kNavigateReload = 4;
inline constexpr std::uint8_t kNavigationLevelComplete = 3;

struct NavigationSuccess {
  std::string url;
  std::string title;
  std::uint32_t generation = 0;  // the request's generation + 1
  bool state_bit0 = false;
  bool state_bit1 = false;
  bool state_bit2 = false;
  std::uint8_t level = 0;
  friend bool operator==(const NavigationSuccess&, const NavigationSuccess&) = default;
};

enum class WaitCondition : std::uint8_t { Time = 1, Text = 2, Selector = 3 };

[[nodiscard]] std::string_view debug_name(WaitCondition condition);

struct WaitOutcome {
  std::uint32_t elapsed_ms = 0;
  std::uint32_t generation = 0;
  WaitCondition condition = WaitCondition::Time;
  bool satisfied = false;  // a wait that ran out is a success with false
  friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

struct PageRead {
  std::string url;
  std::string title;
  std::string text;
  bool flag = false;
  friend bool operator==(const PageRead&, const PageRead&) = default;
};

// ---- Captures --------------------------------------------------------------

inline constexpr std::uint8_t kImagePng = 1;
inline constexpr std::uint8_t kImageJpeg = 2;
inline constexpr std::uint8_t kImageWebp = 3;

struct DevelopmentScreenshotRequest {
  domain::TabRef tab;
  std::uint32_t generation = 0;
  std::uint32_t width = 0;  // the largest output size the caller accepts
  std::uint32_t height = 0;
  std::uint8_t quality = 0;
  std::uint8_t format = kImagePng;
  bool full_page = false;
  bool annotate = false;
};

struct DevelopmentScreenshotSuccess {
  Bytes image;
  SnapshotId snapshot_id{};  // not all zero exactly when annotate was asked
  std::uint32_t generation = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t annotation_count = 0;
  bool full_page = false;
  bool annotate = false;
  std::uint8_t format = 0;
  std::uint8_t quality = 0;
};

struct PdfCapture {
  Bytes pdf;
  std::uint32_t generation = 0;
  bool landscape = false;
  bool print_background = false;
  bool prefer_css_page_size = false;
};

struct DownloadCapture {
  std::string file_name;  // a single safe path component
  std::string mime_type;  // printable ASCII, may be empty
  Bytes data;
  std::uint32_t generation = 0;
};

struct ScreenshotCapture {
  Bytes image;
  std::uint32_t generation = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint8_t format = kImagePng;
};

// ---- Upload ----------------------------------------------------------------

struct UploadFile {
  std::string name;  // the file name the page sees
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::array<std::uint8_t, 32> sha256{};
};

struct UploadRequest {
  std::vector<UploadFile> files;  // in body order
  domain::TabRef tab;
  std::uint32_t generation = 0;
  SnapshotId snapshot_id{};
  std::uint32_t reference = 0;
};

struct UploadAssignment {
  std::uint32_t page_generation = 0;
  std::uint16_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

// ---- Evaluate --------------------------------------------------------------

struct EvaluateUndefined {};
struct EvaluateValue {
  nlohmann::json value;
};
struct EvaluateException {
  std::string message;
};
struct EvaluateUnserializable {};

// In the wire's result-kind order 0 to 3.
using EvaluateOutcome =
    std::variant<EvaluateUndefined, EvaluateValue, EvaluateException, EvaluateUnserializable>;

struct EvaluateSuccess {
  EvaluateOutcome outcome;
  std::uint32_t generation = 0;  // the generation the script ran in
};

// ---- Raw CDP ---------------------------------------------------------------

namespace cdp_target {
struct Browser {};
struct Page {
  domain::TabRef tab;
};
struct Session {
  domain::Bytes16 session_id{};
};
// No command: ends the scope.
struct CloseScope {};
}  // namespace cdp_target

// In the order of the wire's target kinds 1 to 4.
using CdpTarget =
    std::variant<cdp_target::Browser, cdp_target::Page, cdp_target::Session, cdp_target::CloseScope>;

struct CdpRequest {
  std::string method;
  CdpTarget target;
  nlohmann::json params;  // an object; null for CloseScope
  domain::Bytes16 scope_id{};
};

struct CdpProtocolError {
  nlohmann::json code;  // a number
  std::string message;
  std::optional<nlohmann::json> data;
};

struct CdpCommandResult {
  nlohmann::json value;
};

// A CDP protocol error is a successful operation, not a BrowserError.
using CdpResult = std::variant<CdpCommandResult, CdpProtocolError>;

struct CdpSuccess {
  std::optional<domain::TabRef> tab;  // the tab the command ran in
  CdpResult result;
  std::uint32_t generation = 0;
};

// ---- Grants ----------------------------------------------------------------

using GrantId = domain::Bytes16;

// 1 to 8 valid capability codes (operation codes), strictly increasing.
struct CapabilitySet {
  std::vector<std::uint16_t> codes;

  // The set held by eight answer slots of which the first `count` are used:
  // count 1 to 8, those slots valid codes each above the one before, every
  // later slot 0. Defined with the grant codecs.
  [[nodiscard]] static std::optional<CapabilitySet> decode_slots(const std::array<std::uint32_t, 8>& slots,
                                                                 std::uint8_t count);
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

struct GrantRequest {
  domain::Bytes16 subject{};
  std::uint8_t kind = 0;
  std::vector<std::uint16_t> capabilities;  // at most 8
  std::uint32_t parameter = 0;
  std::optional<domain::Bytes16> extra;
};

struct GrantStatus {
  GrantId grant_id{};
  std::uint8_t state = 0;          // 1 to 4
  std::uint8_t resource_kind = 0;  // 1 to 3
  CapabilitySet capabilities;
  std::optional<std::uint64_t> stamp;     // exactly in states 1 and 4
  std::optional<domain::Bytes16> detail;  // exactly in state 4
  std::optional<domain::TabRef> tab;      // exactly in state 4 with resource kind 2
  friend bool operator==(const GrantStatus&, const GrantStatus&) = default;
};

struct ActiveGrantRecord {
  GrantId grant_id{};
  std::uint8_t resource_kind = 0;
  CapabilitySet capabilities;
  std::uint64_t stamp = 0;
  std::optional<domain::TabRef> tab;  // exactly for resource kind 2
  friend bool operator==(const ActiveGrantRecord&, const ActiveGrantRecord&) = default;
};

// ---- Settings --------------------------------------------------------------

enum class SettingId : std::uint8_t {
  AppearanceShowHomeButton = 0,
  DownloadsAskWhereToSave = 1,
  LanguageSpellcheckEnabled = 2,
  LanguageOfferTranslation = 3,
  PrivacyDoNotTrack = 4,
  PrivacyGlobalPrivacyControl = 5,
  AccessibilityCaretBrowsing = 6,
  AccessibilityImageLabels = 7,
  AutofillAddressesEnabled = 8,
  AutofillPaymentMethodsEnabled = 9,
  AppearanceConfirmBeforeQuit = 10,
  TabsCtrlTabMostRecent = 11,
  AppearanceBrowserLayout = 12,
  AppearanceBookmarkBar = 13,
  AppearanceFontSize = 14,
};

enum class BrowserLayout : std::uint8_t { Classic = 0, Compact = 1, Vertical = 2, Dynamic = 3 };
enum class BookmarkBar : std::uint8_t { AlwaysShow = 0, OnlyOnNewTab = 1, AlwaysHide = 2 };
enum class SettingValueType : std::uint8_t { Boolean = 0, Enum = 1, Integer = 2 };

struct TypedSettingValue {
  enum class Kind : std::uint8_t { Boolean = 0, BrowserLayout = 1, BookmarkBar = 2, FontSize = 3 };
  Kind kind = Kind::Boolean;
  std::uint8_t value = 0;
  friend bool operator==(const TypedSettingValue&, const TypedSettingValue&) = default;
};

enum class SettingsOperation : std::uint8_t {
  List = 0,
  Get = 1,
  Set = 2,
  Reset = 3,
  GetMany = 4,
  SetMany = 5,
  ResetMany = 6,
};

struct SettingsEntry {
  std::optional<bool> value;
  SettingId id = SettingId::AppearanceShowHomeButton;
  friend bool operator==(const SettingsEntry&, const SettingsEntry&) = default;
};

struct TypedSettingEntry {
  SettingId id = SettingId::AppearanceShowHomeButton;
  std::optional<TypedSettingValue> value;
  friend bool operator==(const TypedSettingEntry&, const TypedSettingEntry&) = default;
};

// The constructors and the schema test are defined with the settings codecs;
// they check nothing (the encoders do).
struct SettingsRequest {
  std::vector<SettingsEntry> entries;
  std::optional<bool> value;
  SettingsOperation operation = SettingsOperation::List;
  std::optional<SettingId> id;

  // The plain form of a typed many request: one entry per input entry, in
  // order; get_many and reset_many drop the values, set_many keeps whether
  // each value is a boolean true.
  [[nodiscard]] static SettingsRequest get_many(const std::vector<TypedSettingEntry>& entries);
  [[nodiscard]] static SettingsRequest set_many(const std::vector<TypedSettingEntry>& entries);
  [[nodiscard]] static SettingsRequest reset_many(const std::vector<TypedSettingEntry>& entries);
  friend bool operator==(const SettingsRequest&, const SettingsRequest&) = default;
};

struct TypedSettingsRequest {
  std::vector<TypedSettingEntry> entries;
  std::optional<TypedSettingValue> value;
  SettingsOperation operation = SettingsOperation::List;
  std::optional<SettingId> id;

  [[nodiscard]] static TypedSettingsRequest get_many(const std::vector<SettingId>& ids);
  [[nodiscard]] static TypedSettingsRequest reset_many(const std::vector<SettingId>& ids);
  // Names the bookmark bar or the font size, which only schema 4 carries.
  [[nodiscard]] bool requires_schema4() const;
  friend bool operator==(const TypedSettingsRequest&, const TypedSettingsRequest&) = default;
};

struct SettingsResponseEntry {
  bool value = false;
  bool user_modifiable = false;
  SettingId id = SettingId::AppearanceShowHomeButton;
  friend bool operator==(const SettingsResponseEntry&, const SettingsResponseEntry&) = default;
};

struct SettingsResponse {
  std::vector<SettingsResponseEntry> entries;
  bool value = false;
  bool user_modifiable = false;
  SettingsOperation operation = SettingsOperation::List;
  std::optional<SettingId> id;
  friend bool operator==(const SettingsResponse&, const SettingsResponse&) = default;
};

struct SettingDescriptor {
  bool available = false;
  bool user_modifiable = false;
  bool restart_required = false;
  SettingValueType value_type = SettingValueType::Boolean;
  TypedSettingValue value;
  SettingId id = SettingId::AppearanceShowHomeButton;
  friend bool operator==(const SettingDescriptor&, const SettingDescriptor&) = default;
};

struct TypedSettingsResponse {
  std::vector<SettingDescriptor> descriptors;  // list and many operations
  std::optional<TypedSettingValue> value;      // single operations
  bool available = false;
  bool user_modifiable = false;
  SettingsOperation operation = SettingsOperation::List;
  std::optional<SettingId> id;
  friend bool operator==(const TypedSettingsResponse&, const TypedSettingsResponse&) = default;
};

// ---- Settings families -----------------------------------------------------

struct FamilySuccess {
  nlohmann::json object;
};
struct FamilyError {
  std::string code;
  std::string message;
  friend bool operator==(const FamilyError&, const FamilyError&) = default;
};
// A family error is a successful operation, not a BrowserError.
using FamilyResponse = std::variant<FamilySuccess, FamilyError>;

// ---- Extensions and profiles -----------------------------------------------

enum class ExtensionState : std::uint8_t {
  Enabled = 0,
  Disabled = 1,
  Terminated = 2,
  Blocklisted = 3,
  Blocked = 4
};

struct ExtensionRecord {
  std::string id;  // 32 letters a..p
  bool user_modifiable = false;
  ExtensionState state = ExtensionState::Enabled;
  friend bool operator==(const ExtensionRecord&, const ExtensionRecord&) = default;
};

struct ExtensionsSuccess {
  std::vector<ExtensionRecord> extensions;  // ascending by id
  friend bool operator==(const ExtensionsSuccess&, const ExtensionsSuccess&) = default;
};

struct ExtensionStateRequest {
  std::string id;
  bool enabled = false;
};

struct InstallPackedRequest {
  std::string file;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> expected_id;
};

struct LoadUnpackedRequest {
  std::string folder;
  std::optional<std::string> expected_id;
};

struct InstallResult {
  std::string id;
  bool unpacked = false;
  bool changed = false;
  ExtensionState state = ExtensionState::Enabled;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

struct ProfileRecord {
  bool loaded = false;
  bool bound = false;
  domain::Bytes16 id{};
  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

// ---- Tab groups and windows ------------------------------------------------

// 16 stored bytes, never all zero; written as 32 upper-case hex digits.
class TabGroupId {
 public:
  TabGroupId() = default;
  explicit TabGroupId(const domain::Bytes16& stored) : stored_(stored) {}

  // Exactly 32 hex digits of either case; all zeros are refused.
  [[nodiscard]] static std::optional<TabGroupId> from_str(std::string_view text);
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] const domain::Bytes16& stored() const { return stored_; }

  // The wire carries the id as two 64-bit halves, high first; the stored
  // bytes are each half in little-endian byte order, high half first.
  [[nodiscard]] static TabGroupId from_halves(std::uint64_t high, std::uint64_t low);
  [[nodiscard]] std::uint64_t high() const;
  [[nodiscard]] std::uint64_t low() const;
  [[nodiscard]] bool is_zero() const { return stored_ == domain::Bytes16{}; }
  friend auto operator<=>(const TabGroupId&, const TabGroupId&) = default;

 private:
  domain::Bytes16 stored_{};
};

enum class TabGroupColor : std::uint8_t {
  Grey = 0,
  Blue = 1,
  Red = 2,
  Yellow = 3,
  Green = 4,
  Pink = 5,
  Purple = 6,
  Cyan = 7,
  Orange = 8,
};

[[nodiscard]] std::string_view debug_name(TabGroupColor color);

enum class TabGroupRequestKind : std::uint8_t { List = 0, Create = 1, Update = 2, Ungroup = 3, Close = 4 };

struct TabGroupRequest {
  TabGroupRequestKind kind = TabGroupRequestKind::List;
  std::vector<domain::TabRef> pages;
  std::optional<std::string> title;
  std::optional<TabGroupId> group_id;
  std::optional<TabGroupColor> color;
  std::optional<bool> collapsed;
};

struct TabGroupRecord {
  TabGroupId id;
  std::string title;
  TabGroupColor color = TabGroupColor::Grey;
  bool collapsed = false;
  std::vector<domain::TabRef> tabs;
  friend bool operator==(const TabGroupRecord&, const TabGroupRecord&) = default;
};

struct TabGroupsSuccess {
  std::vector<TabGroupRecord> groups;
  std::vector<domain::TabRef> affected_tabs;
  std::uint8_t kind = 0;
  friend bool operator==(const TabGroupsSuccess&, const TabGroupsSuccess&) = default;
};

enum class WindowsRequestKind : std::uint8_t { List = 1, Create = 2, Close = 3 };

struct WindowRecord {
  std::int64_t window_id = 0;
  bool active = false;
  bool visible = false;
  std::vector<domain::TabRef> tabs;
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

struct WindowsSuccess {
  std::vector<WindowRecord> windows;
  std::uint8_t kind = 0;
  friend bool operator==(const WindowsSuccess&, const WindowsSuccess&) = default;
};

// ---- History ---------------------------------------------------------------

struct HistoryEntry {
  std::string url;
  std::string title;
  std::int64_t last_visit_time = 0;
  std::uint32_t visit_count = 0;
  std::uint32_t typed_count = 0;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct HistorySearchRequest {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::string query;
  std::uint16_t max_results = 0;
};

// A delete-by-URL request holding its own copy of the URL; the encoder checks it.
class DeleteByUrl {
 public:
  explicit DeleteByUrl(std::string_view url) : url_(url) {}
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  std::string url_;
};

struct HistoryRangePreviewRequest {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint16_t max_results = 0;
};

// 16 bytes, never all zero.
using PreviewToken = domain::Bytes16;

struct HistoryRangePreview {
  std::vector<HistoryEntry> entries;
  PreviewToken token{};
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t expires_in_ms = 0;
  bool truncated = false;
  friend bool operator==(const HistoryRangePreview&, const HistoryRangePreview&) = default;
};

// ---- Bookmarks -------------------------------------------------------------

enum class BookmarkRole : std::uint8_t {
  None = 0,
  BookmarkBar = 1,
  Other = 2,
  Mobile = 3,
  AccountBookmarkBar = 4,
  AccountOther = 5,
  AccountMobile = 6,
  Managed = 7,
  Root = 8,
};

// A node named by its id (1 or more) or by a role.
using BookmarkRef = std::variant<std::int64_t, BookmarkRole>;

namespace bookmarks {
struct GetTree {
  BookmarkRef node;
  std::uint8_t max_depth = 0;
  std::uint16_t max_nodes = 0;
};
struct GetChildren {
  BookmarkRef node;
};
struct Get {
  BookmarkRef node;
};
struct Search {
  std::optional<std::string> query;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::uint16_t max_results = 0;
};
struct Create {
  BookmarkRef parent;
  std::optional<std::uint32_t> index;
  std::string title;
  std::optional<std::string> url;  // absent makes a folder
};
struct Update {
  std::int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
};
struct Move {
  std::int64_t id = 0;
  std::optional<BookmarkRef> parent;
  std::optional<std::uint32_t> index;
};
struct Remove {
  std::int64_t id = 0;
};
struct RemoveTree {
  std::int64_t id = 0;
  std::uint32_t expected_descendants = 0;
};
}  // namespace bookmarks

// In the order of the wire kinds 1 to 9; kinds 5 to 9 are mutations.
using BookmarksRequest = std::variant<bookmarks::GetTree, bookmarks::GetChildren, bookmarks::Get,
                                      bookmarks::Search, bookmarks::Create, bookmarks::Update,
                                      bookmarks::Move, bookmarks::Remove, bookmarks::RemoveTree>;

enum class BookmarkNodeType : std::uint8_t { Bookmark = 1, Folder = 2 };

struct BookmarkNode {
  std::int64_t id = 0;  // 0 exactly for the root
  std::int64_t parent_id = 0;
  std::uint32_t index = 0;
  BookmarkNodeType node_type = BookmarkNodeType::Bookmark;
  BookmarkRole role = BookmarkRole::None;
  bool managed = false;
  bool visible = false;
  bool children_complete = false;
  std::uint32_t child_count = 0;
  std::int64_t date_added = 0;
  std::int64_t date_last_used = 0;
  std::string url;
  std::string title;
  friend bool operator==(const BookmarkNode&, const BookmarkNode&) = default;
};

struct BookmarkTreeNode {
  BookmarkNode node;
  std::vector<BookmarkTreeNode> children;  // in reply order
  friend bool operator==(const BookmarkTreeNode&, const BookmarkTreeNode&) = default;
};

struct BookmarksSuccess {
  std::vector<BookmarkNode> nodes;
  std::uint32_t descendants = 0;
  bool truncated = false;

  // The nodes nested under the first one, each under the earlier node its
  // parent id names; nothing for an empty list or a parent that is missing
  // or comes later. Defined with the bookmark codecs.
  [[nodiscard]] std::optional<BookmarkTreeNode> tree() const;
  friend bool operator==(const BookmarksSuccess&, const BookmarksSuccess&) = default;
};

// The browser's refusal of a bookmark operation; a result, not a BrowserError.
enum class BookmarkRefusal : std::uint8_t {
  NotFound = 1,
  EditingDisabled = 2,
  Managed = 3,
  PermanentNode = 4,
  InvalidMove = 5,
  NotAFolder = 6,
  FolderNotEmpty = 7,
  DescendantMismatch = 8,
  IndexOutOfRange = 9,
  NotABookmark = 10,
};

using BookmarksOutcome = std::variant<BookmarksSuccess, BookmarkRefusal>;

}  // namespace tovrin_mcp::browser
