#pragma once

// Payloads of the bookmark operations 0x840 to 0x846. Nine request kinds
// (the BookmarksRequest alternatives, wire kinds 1 to 9) map onto the seven
// operations; kinds 5 to 9 change bookmarks. Ids and dates are signed; node
// records carry no length of their own (their size follows from the two
// lengths in their head).

#include "browser/records/bookmarks.hpp"
#include "browser/wire/operations.hpp"
#include "browser/wire/tranche.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovrin_mcp::browser::bookmarks {

inline constexpr std::uint8_t kMaxTreeDepth = 32;
inline constexpr std::uint16_t kMaxTreeNodes = 5000;
inline constexpr std::uint32_t kMaxChildren = 5000;
inline constexpr std::uint16_t kMaxSearchResults = 1000;
inline constexpr std::size_t kMaxQuery = 1024;
inline constexpr std::size_t kMaxUrl = 16384;
inline constexpr std::size_t kMaxTitle = 4096;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;
inline constexpr std::size_t kMaxBody = 16777216;
inline constexpr std::size_t kRecordHead = 56;
inline constexpr std::size_t kMaxRecordUrl = 2097152;
inline constexpr std::size_t kMaxRecordTitle = 1048576;

// "bookmarkBar", "other", ..., "root" to roles 1 to 8; anything else is None.
[[nodiscard]] BookmarkRole role_from_name(std::string_view name);
// The name of roles 1 to 8; empty for None or a value outside the enumeration.
[[nodiscard]] std::string_view role_name(BookmarkRole role);
// "notFound", "editingDisabled", ..., "notABookmark"; empty outside 1 to 10.
[[nodiscard]] std::string_view refusal_name(BookmarkRefusal refusal);

// The wire kind (1 to 9), operation, catalog class and whether the request
// changes bookmarks.
[[nodiscard]] std::uint8_t kind_code(const BookmarksRequest& request);
[[nodiscard]] std::uint16_t operation_code(const BookmarksRequest& request);
[[nodiscard]] std::uint32_t operation_class(const BookmarksRequest& request);
[[nodiscard]] bool is_mutation(const BookmarksRequest& request);

// The URL a create or update may write: 1 to 16384 bytes, no NUL, and a
// canonical supported URL.
[[nodiscard]] bool check_write_url(std::string_view url);

// The metadata (24 bytes; 32 for a move) and body, or a refusal when the
// request breaks a rule of its kind. A search URL need not be canonical.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const BookmarksRequest& request);

// One node record at the reader's position; the children-complete flag is
// admitted only where `children_complete_allowed`.
[[nodiscard]] tranche::Decoded<BookmarkNode> decode_record(tranche::Reader& reader,
                                                           bool children_complete_allowed);

// The checks of a tree reply: the first node is the one asked for; every
// later node's parent is an earlier folder, parents in non-decreasing reply
// order; no node deeper than `max_depth`; a folder flagged children-complete
// has all its children in the reply.
[[nodiscard]] bool validate_tree(const std::vector<BookmarkNode>& nodes, const BookmarkRef& node,
                                 std::uint8_t max_depth);

// A success or the browser's refusal (a result, not an error), or a refusal
// of the reply itself when it is malformed.
[[nodiscard]] tranche::Decoded<BookmarksOutcome> decode_success(tranche::ByteView metadata,
                                                                tranche::ByteView body,
                                                                const BookmarksRequest& request);

// The request with its kind's operation and class; a mutation runs the
// caller's dispatch callback and leaves its outcome in doubt when lost.
[[nodiscard]] tranche::Decoded<PreparedRequest> prepare_request(const BookmarksRequest& request);

}  // namespace tovrin_mcp::browser::bookmarks
