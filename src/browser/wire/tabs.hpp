#pragma once

// Payloads of the tab operations: query (0x201), create with options
// (0x202), close (0x203), and the older create (operation 1) and list (0x200).
// Encoders return the request metadata (no operation here has a body);
// decoders check the whole answer or refuse it.

#include "browser/records/tabs.hpp"
#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovrin_mcp::browser {

namespace tranche {

inline constexpr std::size_t kMaxTabRecords = 256;
// 256 records of the largest size.
inline constexpr std::size_t kTabsQueryBodyLimit = 256 * (44 + kUrlLimit + kTitleLimit);

// The scope byte and three zero bytes.
[[nodiscard]] Bytes encode_tabs_query(std::uint8_t scope);
// The records in answer order: at most 256 (1 for scope 2), strictly
// increasing by token then tab number.
[[nodiscard]] Decoded<std::vector<TabRecord>> decode_tabs_query(ByteView metadata, ByteView body,
                                                                std::uint8_t scope);

// Refuses a URL over 16384 bytes (or not UTF-8). The background byte passes unchecked.
[[nodiscard]] Decoded<Bytes> encode_tabs_create(std::string_view url, std::uint8_t background);
[[nodiscard]] Decoded<TabCreateSuccess> decode_tabs_create(ByteView metadata, ByteView body);

// The 24-byte tab value; no generation.
[[nodiscard]] Bytes encode_tabs_close(const domain::TabRef& tab);
// Success has neither metadata nor body.
[[nodiscard]] Decoded<void> decode_tabs_close(ByteView metadata, ByteView body);

}  // namespace tranche

namespace codec {

// Operation 1 sends empty metadata; its answer is the 24-byte tab value,
// taken as it is.
[[nodiscard]] tranche::Decoded<domain::TabRef> decode_create_tab_success(tranche::ByteView metadata,
                                                                         tranche::ByteView body);

// Operation 0x200 sends empty metadata; its answer lists tab values.
[[nodiscard]] tranche::Decoded<std::vector<domain::TabRef>> decode_tabs_list_success(
    tranche::ByteView metadata, tranche::ByteView body);

}  // namespace codec
}  // namespace tovrin_mcp::browser
