#include "browser/wire/settings.hpp"

#include "browser/records/names.hpp"

#include <array>

namespace tovrin_mcp::browser {

using tranche::Bytes;
using tranche::ByteView;
using tranche::Decoded;
using tranche::Fields;
using tranche::refuse;

namespace settings {
namespace {

constexpr std::array<std::string_view, kSettingCount> kSettingNames{
    "appearance.showHomeButton",      "downloads.askWhereToSave",     "language.spellcheckEnabled",
    "language.offerTranslation",      "privacy.doNotTrack",           "privacy.globalPrivacyControl",
    "accessibility.caretBrowsing",    "accessibility.imageLabels",    "autofill.addressesEnabled",
    "autofill.paymentMethodsEnabled", "appearance.confirmBeforeQuit", "tabs.ctrlTabMostRecent",
    "appearance.browserLayout",       "appearance.bookmarkBar",       "appearance.fontSize"};
constexpr std::array<std::string_view, 4> kLayoutNames{"classic", "compact", "vertical", "dynamic"};
constexpr std::array<std::string_view, 3> kBookmarkBarNames{"alwaysShow", "onlyOnNewTab", "alwaysHide"};

constexpr std::uint8_t kLastBoolean = 11;
constexpr std::uint8_t kLayoutId = 12;
constexpr std::uint8_t kBookmarkBarId = 13;
constexpr std::uint8_t kFontSizeId = 14;
constexpr std::uint16_t kBooleanMask = 0x0FFF;

using Kind = TypedSettingValue::Kind;
using Op = SettingsOperation;

// Schema 3 knows the settings up to the browser layout, schema 4 all of them.
struct TypedSchema {
  std::uint16_t number;
  std::uint8_t last_id;
  std::size_t max_entries;
};
constexpr TypedSchema kSchema3{3, kLayoutId, 13};
constexpr TypedSchema kSchema4{4, kFontSizeId, 15};

std::uint8_t raw(SettingId id) {
  return static_cast<std::uint8_t>(id);
}

bool known(SettingId id) {
  return raw(id) < kSettingCount;
}

std::uint16_t code_of(SettingId id) {
  return static_cast<std::uint16_t>(raw(id) + 1);
}

std::uint16_t bit_of(std::uint8_t id) {
  return static_cast<std::uint16_t>(1u << id);
}

bool is_single(Op op) {
  return op == Op::Get || op == Op::Set || op == Op::Reset;
}

bool is_many(Op op) {
  return op == Op::GetMany || op == Op::SetMany || op == Op::ResetMany;
}

Kind kind_of(SettingId id) {
  switch (raw(id)) {
    case kLayoutId:
      return Kind::BrowserLayout;
    case kBookmarkBarId:
      return Kind::BookmarkBar;
    case kFontSizeId:
      return Kind::FontSize;
    default:
      return Kind::Boolean;
  }
}

// The range of a value of `kind`; an unavailable font size is reported as 0.
bool value_in_range(Kind kind, std::uint8_t value, bool available) {
  switch (kind) {
    case Kind::Boolean:
      return value <= 1;
    case Kind::BrowserLayout:
      return value <= 3;
    case Kind::BookmarkBar:
      return value <= 2;
    case Kind::FontSize:
      return available ? value >= kMinFontSize && value <= kMaxFontSize : value == 0;
  }
  return false;
}

template <typename Entry>
std::optional<std::uint16_t> unique_mask(const std::vector<Entry>& entries) {
  std::uint16_t mask = 0;
  for (const Entry& entry : entries) {
    if (!known(entry.id)) return std::nullopt;
    const std::uint16_t bit = bit_of(raw(entry.id));
    if ((mask & bit) != 0) return std::nullopt;
    mask = static_cast<std::uint16_t>(mask | bit);
  }
  return mask;
}

// The head every request shares: operation, then a setting code or mask.
tranche::Writer head(Op op, std::uint16_t selector) {
  tranche::Writer w(kRequestSize);
  w.u8(0).u8(static_cast<std::uint8_t>(op)).u16(selector);
  return w;
}

// The head of a valid request: after the operation, the setting's code, the
// mask of its entries, or 0 for a list.
template <typename Request>
tranche::Writer request_head(const Request& r) {
  if (is_single(r.operation)) return head(r.operation, code_of(*r.id));
  if (is_many(r.operation)) return head(r.operation, *unique_mask(r.entries));
  return head(r.operation, 0);
}

Bytes finish(tranche::Writer w) {
  w.zeros(kRequestSize - w.size());
  return std::move(w).take();
}

// The rules a request of either schema follows: settings up to `last_id`, at
// most `max_entries` distinct entries, a value exactly where the operation
// sets one, and every value one that `fits` its setting.
template <typename Request, typename Fits>
bool request_valid(const Request& r, std::uint8_t last_id, std::size_t max_entries, Fits fits) {
  if (r.id && (!known(*r.id) || raw(*r.id) > last_id)) return false;
  for (const auto& entry : r.entries) {
    if (!known(entry.id) || raw(entry.id) > last_id) return false;
  }
  switch (r.operation) {
    case Op::List:
      return !r.id && !r.value && r.entries.empty();
    case Op::Get:
    case Op::Reset:
      return r.id && !r.value && r.entries.empty();
    case Op::Set:
      return r.id && r.value && r.entries.empty() && fits(*r.id, *r.value);
    case Op::GetMany:
    case Op::SetMany:
    case Op::ResetMany: {
      if (r.id || r.value || r.entries.empty() || r.entries.size() > max_entries || !unique_mask(r.entries))
        return false;
      const bool with_values = r.operation == Op::SetMany;
      for (const auto& entry : r.entries) {
        if (entry.value.has_value() != with_values) return false;
        if (with_values && !fits(entry.id, *entry.value)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Plain -------------------------------------------------------------------

bool plain_valid(const SettingsRequest& r) {
  return request_valid(r, kLastBoolean, 12, [](SettingId, bool) { return true; });
}

Decoded<SettingsResponse> decode_plain_list(const Fields& f, ByteView body) {
  if (f.u16(2) != 0 || !f.zero(4, 2)) return refuse();
  if (body.size() % 4 != 0) return refuse();
  SettingsResponse out;
  out.operation = Op::List;
  const Fields records(body);
  std::uint16_t previous = 0;
  for (std::size_t at = 0; at < body.size(); at += 4) {
    const std::uint16_t code = records.u16(at);
    const std::uint8_t value = records.u8(at + 2);
    const std::uint8_t user_modifiable = records.u8(at + 3);
    // Codes 1 to 13: the browser layout appears in plain lists too.
    if (code < 1 || code > 13 || code <= previous || value > 1 || user_modifiable > 1) return refuse();
    previous = code;
    out.entries.push_back({value == 1, user_modifiable == 1, static_cast<SettingId>(code - 1)});
  }
  return out;
}

// ---- Typed -------------------------------------------------------------------

bool typed_value_fits(const TypedSchema& schema, SettingId id, const TypedSettingValue& value) {
  return raw(id) <= schema.last_id && value_fits(id, value);
}

bool typed_valid(const TypedSchema& schema, const TypedSettingsRequest& r) {
  return request_valid(r, schema.last_id, schema.max_entries,
                       [&schema](SettingId id, const TypedSettingValue& value) {
                         return typed_value_fits(schema, id, value);
                       });
}

Decoded<Bytes> encode_typed(const TypedSchema& schema, const TypedSettingsRequest& r) {
  if (!typed_valid(schema, r)) return refuse();
  tranche::Writer w = request_head(r);
  if (r.operation == Op::Set) w.u8(r.value->value);
  if (r.operation == Op::SetMany) {
    std::uint16_t true_mask = 0;
    std::array<std::uint8_t, 3> enum_values{};  // layout, bookmark bar, font size
    for (const TypedSettingEntry& entry : r.entries) {
      const std::uint8_t id = raw(entry.id);
      if (id <= kLastBoolean) {
        if (entry.value->value == 1) true_mask = static_cast<std::uint16_t>(true_mask | bit_of(id));
      } else {
        enum_values[static_cast<std::size_t>(id - kLayoutId)] = entry.value->value;
      }
    }
    w.u16(true_mask).u8(enum_values[0]);
    if (schema.number == 4) w.u8(enum_values[1]).u8(enum_values[2]);
  }
  return finish(std::move(w));
}

// A descriptor's own rules: its type and value are its id's, nothing asks
// for a restart, and an unavailable setting is not user-modifiable.
bool descriptor_valid(const TypedSchema& schema, const SettingDescriptor& d) {
  return known(d.id) && raw(d.id) <= schema.last_id && d.value_type == value_type_of(d.id) &&
         !d.restart_required && d.value.kind == kind_of(d.id) &&
         value_in_range(d.value.kind, d.value.value, d.available) && (d.available || !d.user_modifiable);
}

Decoded<TypedSettingsResponse> decode_typed_single(const Fields& f, ByteView body,
                                                   const TypedSettingsRequest& r) {
  if (!body.empty() || !f.zero(8, 16)) return refuse();
  const SettingId id = *r.id;
  if (f.u16(2) != code_of(id)) return refuse();
  const std::uint8_t value = f.u8(4);
  const std::uint8_t user_modifiable = f.u8(5);
  const std::uint8_t value_type = f.u8(6);
  const std::uint8_t available = f.u8(7);
  if (user_modifiable > 1) return refuse();
  TypedSettingsResponse out;
  if (raw(id) <= kLastBoolean) {
    // Boolean settings carry neither a type nor an availability byte.
    if (value_type != 0 || available != 0 || value > 1) return refuse();
    out.available = true;
  } else {
    if (value_type != static_cast<std::uint8_t>(value_type_of(id)) || available > 1) return refuse();
    out.available = available == 1;
    if (!value_in_range(kind_of(id), value, out.available)) return refuse();
  }
  out.user_modifiable = user_modifiable == 1;
  if (!out.available && out.user_modifiable) return refuse();
  out.value = TypedSettingValue{kind_of(id), value};
  out.operation = r.operation;
  out.id = id;
  return out;
}

// The fields of a many answer beside the mask.
struct ManyFields {
  std::uint16_t values = 0;
  std::uint16_t user_modifiable = 0;
  std::uint16_t available = 0;  // of the boolean settings
  // Value and availability of ids 12, 13 and 14.
  std::array<std::uint8_t, 3> enum_value{};
  std::array<std::uint8_t, 3> enum_available{};
};

Decoded<TypedSettingsResponse> decode_typed_many(const TypedSchema& schema, const Fields& f, ByteView body,
                                                 const TypedSettingsRequest& r) {
  if (!body.empty()) return refuse();
  const std::uint16_t mask = f.u16(2);
  const auto request_mask = unique_mask(r.entries);
  if (mask == 0 || !request_mask || mask != *request_mask) return refuse();
  ManyFields m;
  m.values = f.u16(4);
  m.user_modifiable = f.u16(6);
  const std::size_t enum_count = schema.number == 4 ? 3 : 1;
  for (std::size_t i = 0; i < enum_count; ++i) {
    m.enum_value[i] = f.u8(8 + 2 * i);
    m.enum_available[i] = f.u8(9 + 2 * i);
  }
  const std::size_t available_at = schema.number == 4 ? 14 : 10;
  const std::size_t zero_from = available_at + 2;
  m.available = f.u16(available_at);
  if (!f.zero(zero_from, kRequestSize - zero_from)) return refuse();
  if (mask >= (schema.number == 4 ? 0x8000 : 0x2000)) return refuse();
  if ((m.values & ~kBooleanMask) != 0 || (m.available & ~kBooleanMask) != 0) return refuse();
  if ((m.values & ~mask) != 0 || (m.user_modifiable & ~mask) != 0 || (m.available & ~mask) != 0)
    return refuse();
  for (std::size_t i = 0; i < enum_count; ++i) {
    const auto id = static_cast<std::uint8_t>(kLayoutId + i);
    if (m.enum_available[i] > 1) return refuse();
    if ((mask & bit_of(id)) == 0 && (m.enum_value[i] != 0 || m.enum_available[i] != 0)) return refuse();
  }

  TypedSettingsResponse out;
  out.operation = r.operation;
  for (std::uint8_t id = 0; id <= schema.last_id; ++id) {
    const std::uint16_t bit = bit_of(id);
    if ((mask & bit) == 0) continue;
    SettingDescriptor d;
    d.id = static_cast<SettingId>(id);
    d.value_type = value_type_of(d.id);
    d.user_modifiable = (m.user_modifiable & bit) != 0;
    if (id <= kLastBoolean) {
      d.available = (m.available & bit) != 0;
      d.value = TypedSettingValue{Kind::Boolean, static_cast<std::uint8_t>((m.values & bit) != 0 ? 1 : 0)};
    } else {
      const auto index = static_cast<std::size_t>(id - kLayoutId);
      d.available = m.enum_available[index] == 1;
      d.value = TypedSettingValue{kind_of(d.id), m.enum_value[index]};
    }
    if (!descriptor_valid(schema, d)) return refuse();
    out.descriptors.push_back(d);
  }
  return out;
}

Decoded<TypedSettingsResponse> decode_typed_list(const TypedSchema& schema, ByteView metadata,
                                                 ByteView body) {
  if (metadata.size() != kRequestSize) return refuse();
  const Fields f(metadata);
  if (f.u8(0) != 0 || f.u8(1) != static_cast<std::uint8_t>(Op::List) || !f.zero(2, kRequestSize - 2)) {
    return refuse();
  }
  const std::size_t count = static_cast<std::size_t>(schema.last_id) + 1;
  if (body.size() != 8 * count) return refuse();
  TypedSettingsResponse out;
  out.operation = Op::List;
  out.descriptors.reserve(count);
  const Fields records(body);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 * i;
    // Strictly rising codes within 1..count over count records: each
    // setting exactly once, in id order.
    if (std::size_t{records.u16(at)} != i + 1) return refuse();
    const std::uint8_t value_type = records.u8(at + 2);
    const std::uint8_t available = records.u8(at + 3);
    const std::uint8_t user_modifiable = records.u8(at + 4);
    if (available > 1 || user_modifiable > 1 || !records.zero(at + 6, 2)) return refuse();
    SettingDescriptor d;
    d.id = static_cast<SettingId>(i);
    d.value_type = value_type_of(d.id);
    if (value_type != static_cast<std::uint8_t>(d.value_type)) return refuse();
    d.available = available == 1;
    d.user_modifiable = user_modifiable == 1;
    d.value = TypedSettingValue{kind_of(d.id), records.u8(at + 5)};
    if (!descriptor_valid(schema, d)) return refuse();
    out.descriptors.push_back(d);
  }
  return out;
}

Decoded<TypedSettingsResponse> decode_typed(const TypedSchema& schema, ByteView metadata, ByteView body,
                                            const TypedSettingsRequest& r) {
  if (!typed_valid(schema, r)) return refuse();
  if (r.operation == Op::List) return decode_typed_list(schema, metadata, body);
  if (metadata.size() != kRequestSize) return refuse();
  const Fields f(metadata);
  if (f.u8(0) != 0 || f.u8(1) != static_cast<std::uint8_t>(r.operation)) return refuse();
  if (is_single(r.operation)) return decode_typed_single(f, body, r);
  return decode_typed_many(schema, f, body, r);
}

}  // namespace

std::optional<SettingId> setting_id_from_name(std::string_view name) {
  return value_named<SettingId>(kSettingNames, name);
}

std::optional<BrowserLayout> browser_layout_from_name(std::string_view name) {
  return value_named<BrowserLayout>(kLayoutNames, name);
}

std::optional<BookmarkBar> bookmark_bar_from_name(std::string_view name) {
  return value_named<BookmarkBar>(kBookmarkBarNames, name);
}

std::string_view setting_name(SettingId id) {
  return name_in(kSettingNames, id);
}

std::string_view browser_layout_name(BrowserLayout layout) {
  return name_in(kLayoutNames, layout);
}

std::string_view bookmark_bar_name(BookmarkBar bar) {
  return name_in(kBookmarkBarNames, bar);
}

SettingValueType value_type_of(SettingId id) {
  switch (kind_of(id)) {
    case Kind::Boolean:
      return SettingValueType::Boolean;
    case Kind::BrowserLayout:
    case Kind::BookmarkBar:
      return SettingValueType::Enum;
    case Kind::FontSize:
      return SettingValueType::Integer;
  }
  return SettingValueType::Boolean;
}

bool value_fits(SettingId id, const TypedSettingValue& value) {
  return known(id) && value.kind == kind_of(id) && value_in_range(value.kind, value.value, true);
}

std::uint16_t plain_schema(const SettingsRequest& request) {
  return is_single(request.operation) && request.id == SettingId::AppearanceShowHomeButton ? 1 : 2;
}

Decoded<Bytes> encode_request(const SettingsRequest& r) {
  if (!plain_valid(r)) return refuse();
  tranche::Writer w = request_head(r);
  if (r.operation == Op::Set) w.u8(*r.value ? 1 : 0);
  if (r.operation == Op::SetMany) {
    std::uint16_t true_mask = 0;
    for (const SettingsEntry& entry : r.entries) {
      if (*entry.value) true_mask = static_cast<std::uint16_t>(true_mask | bit_of(raw(entry.id)));
    }
    w.u16(true_mask);
  }
  return finish(std::move(w));
}

Decoded<SettingsResponse> decode_success(ByteView metadata, ByteView body, const SettingsRequest& r) {
  if (!plain_valid(r) || metadata.size() != kRequestSize) return refuse();
  const Fields f(metadata);
  if (f.u8(0) != 0 || f.u8(1) != static_cast<std::uint8_t>(r.operation)) return refuse();
  const std::size_t zero_from = is_many(r.operation) ? 8 : 6;
  if (!f.zero(zero_from, kRequestSize - zero_from)) return refuse();
  if (r.operation == Op::List) return decode_plain_list(f, body);
  if (!body.empty()) return refuse();

  SettingsResponse out;
  out.operation = r.operation;
  if (is_single(r.operation)) {
    const std::uint8_t value = f.u8(4);
    const std::uint8_t user_modifiable = f.u8(5);
    if (f.u16(2) != code_of(*r.id) || value > 1 || user_modifiable > 1) return refuse();
    out.value = value == 1;
    out.user_modifiable = user_modifiable == 1;
    out.id = r.id;
    return out;
  }
  const std::uint16_t mask = f.u16(2);
  const std::uint16_t values = f.u16(4);
  const std::uint16_t user_modifiable = f.u16(6);
  if (mask == 0 || mask >= 0x1000 || mask != *unique_mask(r.entries)) return refuse();
  if ((values & ~mask) != 0 || (user_modifiable & ~mask) != 0) return refuse();
  for (std::uint8_t id = 0; id <= kLastBoolean; ++id) {
    const std::uint16_t bit = bit_of(id);
    if ((mask & bit) == 0) continue;
    out.entries.push_back({(values & bit) != 0, (user_modifiable & bit) != 0, static_cast<SettingId>(id)});
  }
  return out;
}

Decoded<PreparedRequest> prepare_request(const SettingsRequest& request) {
  auto metadata = encode_request(request);
  if (!metadata) return refuse();
  return prepare_request_as(PortOperation::Settings,
                            RequestForm{kOperation, plain_schema(request), kOperationClass, false},
                            std::move(*metadata));
}

bool validate_typed_request(const TypedSettingsRequest& request) {
  return typed_valid(kSchema3, request);
}

bool validate_typed_request_v4(const TypedSettingsRequest& request) {
  return typed_valid(kSchema4, request);
}

Decoded<Bytes> encode_request_v3(const TypedSettingsRequest& request) {
  return encode_typed(kSchema3, request);
}

Decoded<Bytes> encode_request_v4(const TypedSettingsRequest& request) {
  return encode_typed(kSchema4, request);
}

Decoded<TypedSettingsResponse> decode_success_v3(ByteView metadata, ByteView body,
                                                 const TypedSettingsRequest& request) {
  return decode_typed(kSchema3, metadata, body, request);
}

Decoded<TypedSettingsResponse> decode_success_v4(ByteView metadata, ByteView body,
                                                 const TypedSettingsRequest& request) {
  return decode_typed(kSchema4, metadata, body, request);
}

Decoded<TypedSettingsResponse> decode_list_success_v3(ByteView metadata, ByteView body) {
  return decode_typed_list(kSchema3, metadata, body);
}

Decoded<TypedSettingsResponse> decode_list_success_v4(ByteView metadata, ByteView body) {
  return decode_typed_list(kSchema4, metadata, body);
}

std::optional<TypedSettingValue> decode_value_v4(SettingId id, std::uint8_t value, bool available) {
  if (!known(id)) return std::nullopt;
  const Kind kind = kind_of(id);
  if (!value_in_range(kind, value, kind == Kind::FontSize ? available : true)) return std::nullopt;
  return TypedSettingValue{kind, value};
}

std::expected<std::uint16_t, BrowserError> choose_typed_schema(const TypedSettingsRequest& request,
                                                               const CatalogCheck& catalog) {
  if (catalog(kOperation, kSchema4.number, kOperationClass)) return kSchema4.number;
  if (request.requires_schema4()) return std::unexpected(BrowserError::Unsupported);
  return kSchema3.number;
}

Decoded<PreparedRequest> prepare_typed_request(const TypedSettingsRequest& request, std::uint16_t schema) {
  auto metadata = schema == kSchema4.number ? encode_request_v4(request) : encode_request_v3(request);
  if (!metadata) return refuse();
  return prepare_request_as(PortOperation::TypedSettings,
                            RequestForm{kOperation, schema, kOperationClass, false}, std::move(*metadata));
}

Decoded<TypedSettingsResponse> decode_typed_success(ByteView metadata, ByteView body,
                                                    const TypedSettingsRequest& request,
                                                    std::uint16_t schema) {
  return schema == kSchema4.number ? decode_success_v4(metadata, body, request)
                                   : decode_success_v3(metadata, body, request);
}

}  // namespace settings

// ---- Request constructors ------------------------------------------------------

namespace {

SettingsRequest plain_many(SettingsOperation operation, const std::vector<TypedSettingEntry>& entries,
                           bool keep_values) {
  SettingsRequest out;
  out.operation = operation;
  out.entries.reserve(entries.size());
  for (const TypedSettingEntry& entry : entries) {
    SettingsEntry plain;
    plain.id = entry.id;
    if (keep_values) {
      plain.value =
          entry.value && entry.value->kind == TypedSettingValue::Kind::Boolean && entry.value->value == 1;
    }
    out.entries.push_back(plain);
  }
  return out;
}

TypedSettingsRequest typed_many(SettingsOperation operation, const std::vector<SettingId>& ids) {
  TypedSettingsRequest out;
  out.operation = operation;
  out.entries.reserve(ids.size());
  for (const SettingId id : ids) out.entries.push_back({id, std::nullopt});
  return out;
}

}  // namespace

SettingsRequest SettingsRequest::get_many(const std::vector<TypedSettingEntry>& entries) {
  return plain_many(SettingsOperation::GetMany, entries, false);
}

SettingsRequest SettingsRequest::set_many(const std::vector<TypedSettingEntry>& entries) {
  return plain_many(SettingsOperation::SetMany, entries, true);
}

SettingsRequest SettingsRequest::reset_many(const std::vector<TypedSettingEntry>& entries) {
  return plain_many(SettingsOperation::ResetMany, entries, false);
}

TypedSettingsRequest TypedSettingsRequest::get_many(const std::vector<SettingId>& ids) {
  return typed_many(SettingsOperation::GetMany, ids);
}

TypedSettingsRequest TypedSettingsRequest::reset_many(const std::vector<SettingId>& ids) {
  return typed_many(SettingsOperation::ResetMany, ids);
}

bool TypedSettingsRequest::requires_schema4() const {
  const auto needs = [](SettingId setting) {
    return setting == SettingId::AppearanceBookmarkBar || setting == SettingId::AppearanceFontSize;
  };
  if (id && needs(*id)) return true;
  for (const TypedSettingEntry& entry : entries) {
    if (static_cast<std::uint8_t>(entry.id) >= 13) return true;
  }
  return false;
}

}  // namespace tovrin_mcp::browser
