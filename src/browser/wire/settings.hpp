#pragma once

// Payloads of the settings operation 0x800. Plain requests (SettingsRequest)
// travel in schemas 1 and 2 and carry the twelve boolean settings; typed
// requests (TypedSettingsRequest) travel in schema 3 (adding the browser
// layout) or schema 4 (adding the bookmark bar and the font size). Every
// request is 24 bytes of metadata without a body.
//
// On the wire a single setting is its code, the id plus 1 (0 = none), and a
// set of settings is a 16-bit mask in which bit n stands for id n.

#include "browser/error.hpp"
#include "browser/records/settings.hpp"
#include "browser/wire/operations.hpp"
#include "browser/wire/tranche.hpp"

#include "domain/operation_codes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace tovrin_mcp::browser::settings {

inline constexpr std::uint16_t kOperation = domain::op::Settings;
inline constexpr std::uint32_t kOperationClass = domain::op::class_of(kOperation);
inline constexpr std::size_t kSettingCount = 15;
inline constexpr std::size_t kRequestSize = 24;
inline constexpr std::uint8_t kMinFontSize = 9;
inline constexpr std::uint8_t kMaxFontSize = 72;

// Whole-name, case-sensitive lookups: "appearance.showHomeButton", "classic",
// "alwaysShow", ...; nothing for any other text.
[[nodiscard]] std::optional<SettingId> setting_id_from_name(std::string_view name);
[[nodiscard]] std::optional<BrowserLayout> browser_layout_from_name(std::string_view name);
[[nodiscard]] std::optional<BookmarkBar> bookmark_bar_from_name(std::string_view name);
// The names those lookups accept; empty for a value outside the enumeration.
[[nodiscard]] std::string_view setting_name(SettingId id);
[[nodiscard]] std::string_view browser_layout_name(BrowserLayout layout);
[[nodiscard]] std::string_view bookmark_bar_name(BookmarkBar bar);

// Ids 0 to 11 are boolean, 12 and 13 enumerations, 14 an integer.
[[nodiscard]] SettingValueType value_type_of(SettingId id);
// Whether a request value is of the id's kind and within its range
// (boolean 0 or 1, layout 0 to 3, bookmark bar 0 to 2, font size 9 to 72).
[[nodiscard]] bool value_fits(SettingId id, const TypedSettingValue& value);

// ---- Plain requests (schemas 1 and 2) --------------------------------------

// Schema 1 for a get, set or reset of "appearance.showHomeButton", else 2.
[[nodiscard]] std::uint16_t plain_schema(const SettingsRequest& request);

[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_request(const SettingsRequest& request);
// Checks the request's rules again before looking at the answer.
[[nodiscard]] tranche::Decoded<SettingsResponse> decode_success(tranche::ByteView metadata,
                                                                tranche::ByteView body,
                                                                const SettingsRequest& request);

// The plain request with its schema, refused where encode_request refuses.
[[nodiscard]] tranche::Decoded<PreparedRequest> prepare_request(const SettingsRequest& request);

// ---- Typed requests (schemas 3 and 4) --------------------------------------

[[nodiscard]] bool validate_typed_request(const TypedSettingsRequest& request);
[[nodiscard]] bool validate_typed_request_v4(const TypedSettingsRequest& request);

[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_request_v3(const TypedSettingsRequest& request);
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_request_v4(const TypedSettingsRequest& request);

[[nodiscard]] tranche::Decoded<TypedSettingsResponse> decode_success_v3(tranche::ByteView metadata,
                                                                        tranche::ByteView body,
                                                                        const TypedSettingsRequest& request);
[[nodiscard]] tranche::Decoded<TypedSettingsResponse> decode_success_v4(tranche::ByteView metadata,
                                                                        tranche::ByteView body,
                                                                        const TypedSettingsRequest& request);
[[nodiscard]] tranche::Decoded<TypedSettingsResponse> decode_list_success_v3(tranche::ByteView metadata,
                                                                             tranche::ByteView body);
[[nodiscard]] tranche::Decoded<TypedSettingsResponse> decode_list_success_v4(tranche::ByteView metadata,
                                                                             tranche::ByteView body);

// The value byte of a schema 4 single answer for `id`: the font size is 9 to
// 72 when available and exactly 0 when not.
[[nodiscard]] std::optional<TypedSettingValue> decode_value_v4(SettingId id, std::uint8_t value,
                                                               bool available);

// The schema a typed request uses on a connection whose catalog is `catalog`:
// 4 when the catalog lists 0x800 at version 4 or higher with class 4;
// otherwise `Unsupported` for a request that needs schema 4, else 3.
[[nodiscard]] std::expected<std::uint16_t, BrowserError> choose_typed_schema(
    const TypedSettingsRequest& request, const CatalogCheck& catalog);

// The typed request in `schema` (3 or 4), refused where its encoder refuses;
// decode its answer with decode_typed_success and the same schema.
[[nodiscard]] tranche::Decoded<PreparedRequest> prepare_typed_request(const TypedSettingsRequest& request,
                                                                      std::uint16_t schema);
[[nodiscard]] tranche::Decoded<TypedSettingsResponse> decode_typed_success(
    tranche::ByteView metadata, tranche::ByteView body, const TypedSettingsRequest& request,
    std::uint16_t schema);

}  // namespace tovrin_mcp::browser::settings
