/*
 * Records for the settings operation in two forms: a plain form whose values are booleans, and a
 * typed form whose values carry a kind and one raw byte. A request names one operation. The single
 * operations use id and value, and the many operations use entries. The static builders turn typed
 * many requests into plain ones and make typed get and reset requests from bare ids. Responses
 * mirror the requests, and the typed response returns descriptors for list and many operations.
 * The records check nothing themselves; the encoders do.
 */
#pragma once

// The records of the settings operation: plain and typed requests and answers.

#include <cstdint>
#include <optional>
#include <vector>

namespace tovrin_mcp::browser {

// Numbered 0 to 14 with no gaps, so the values can index a table of names.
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

// The byte has no meaning alone and is read according to kind, so equality compares both the kind
// and the byte.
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

// value is absent where the operation carries none. For example, get_many and reset_many build
// every entry without a value.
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
  // For example, typed entries holding a Boolean-kind true and a BrowserLayout value map, in the
  // same order, to plain values true and false, because only a boolean true survives the
  // conversion.
  [[nodiscard]] static SettingsRequest set_many(const std::vector<TypedSettingEntry>& entries);
  [[nodiscard]] static SettingsRequest reset_many(const std::vector<TypedSettingEntry>& entries);
  friend bool operator==(const SettingsRequest&, const SettingsRequest&) = default;
};

struct TypedSettingsRequest {
  std::vector<TypedSettingEntry> entries;
  std::optional<TypedSettingValue> value;
  SettingsOperation operation = SettingsOperation::List;
  std::optional<SettingId> id;

  // Typed get and reset carry no values, so these builders take bare ids and not entries.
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

// value_type gives the broad type (boolean, enum or integer), while value.kind names the exact
// typed kind that value's byte is read as.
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

}  // namespace tovrin_mcp::browser
