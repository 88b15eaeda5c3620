#pragma once

// Payloads of the history operations: the recent entries (0x220), search
// (0x811), deleting every visit of one URL (0x810), previewing a time-range
// deletion (0x812) and deleting the previewed range (0x813). Time fields are
// signed; entries carry no length of their own (their size follows from the
// two lengths in their head).
//
// The two deletions succeed only on the browser's exact success reply: their
// decoders return a value exactly then, so a reply of any other shape can
// never be taken for a completed deletion.

#include "browser/records/history.hpp"
#include "browser/wire/tranche.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::browser {

namespace history {

inline constexpr std::uint16_t kMaxEntries = 1000;
inline constexpr std::size_t kMaxBody = 16777216;
inline constexpr std::size_t kEntryHead = 24;

// The 4-byte request of the recent entries: the maximum (1 to 1000) and two
// zero bytes.
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_query_request(std::uint16_t max_results);

// An entry list: 4 bytes of metadata holding the count (at most 1000), a body
// of exactly that many entries. Two entries equal in every field are refused.
[[nodiscard]] tranche::Decoded<std::vector<HistoryEntry>> decode_success(tranche::ByteView metadata,
                                                                         tranche::ByteView body);

// A body of exactly `count` entries under the same rules.
[[nodiscard]] tranche::Decoded<std::vector<HistoryEntry>> decode_entries(tranche::ByteView body,
                                                                         std::uint32_t count);

}  // namespace history

namespace history_search {

inline constexpr std::size_t kMaxQuery = 1024;

// The 20-byte metadata and the query as the body. Refused: a query that is
// empty, over 1024 bytes or holds a NUL byte; a maximum outside 1 to 1000;
// both bounds given with start not before end.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const HistorySearchRequest& request);

}  // namespace history_search

namespace history_control {

inline constexpr std::size_t kMaxUrl = 16384;

// An http or https URL that a WHATWG parser accepts and serializes back to
// exactly the same bytes (so "https://a.test" without its root path, an
// upper-case scheme or host, or characters the parser escapes all fail).
[[nodiscard]] bool is_canonical_supported_url(std::string_view url);

// 24 bytes of metadata (byte 1 = 1, bytes 2..3 the URL length) and the URL
// as the body; refused unless the URL is 1 to 16384 bytes, holds no NUL and
// is a canonical supported URL.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const DeleteByUrl& request);

// Success only for the exact success reply: 00 01 01 and 21 zero bytes,
// no body.
[[nodiscard]] tranche::Decoded<void> decode_success(tranche::ByteView metadata, tranche::ByteView body);

}  // namespace history_control

namespace history_range {

inline constexpr std::uint64_t kMaxTimeMs = 8640000000000000;
inline constexpr std::uint16_t kMaxPreviewEntries = 100;
inline constexpr std::uint32_t kTokenLifetimeMs = 60000;

[[nodiscard]] bool token_is_nonzero(const PreviewToken& token);
// 32 lower-case hexadecimal digits in byte order.
[[nodiscard]] std::string format_preview_token(const PreviewToken& token);
// Exactly 32 digits 0-9 and a-f (upper case refused); all zeros refused.
[[nodiscard]] std::optional<PreviewToken> parse_preview_token(std::string_view text);

// 24 bytes; refused for times above 8640000000000000, start not before end,
// or a maximum outside 1 to 100.
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_preview_delete_range_request(
    const HistoryRangePreviewRequest& request);
[[nodiscard]] tranche::Decoded<HistoryRangePreview> decode_preview_delete_range_success(
    tranche::ByteView metadata, tranche::ByteView body, const HistoryRangePreviewRequest& request);

// 24 bytes: byte 1 = 2 and the token at 8; refused for an all-zero token.
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_delete_range_request(const PreviewToken& token);
// Success only for the request's metadata with byte 2 set to 1 and no body.
[[nodiscard]] tranche::Decoded<void> decode_delete_range_success(tranche::ByteView metadata,
                                                                 tranche::ByteView body,
                                                                 const PreviewToken& token);

}  // namespace history_range

}  // namespace tovrin_mcp::browser
