#pragma once

// Payloads of the tab group operation (0x222) and the window operation
// (0x221). Tabs are named by the 24-byte tab value. Unlike the other
// payloads, the 32-bit fields of the tab group payloads are little-endian;
// window ids are signed. Group and window records carry no length of their
// own: their sizes follow from the lengths and counts in their heads.
//
// Every kind but List changes the browser, so its request is a mutation:
// losing the connection after it was sent, or a refused answer, leaves its
// outcome unknown rather than reporting that nothing was sent.

#include "browser/records/tab_groups.hpp"
#include "browser/wire/operations.hpp"
#include "browser/wire/tranche.hpp"

#include "domain/operation_codes.hpp"

#include <cstdint>

namespace tovrin_mcp::browser {

namespace tab_groups {

inline constexpr std::uint16_t kOperation = domain::op::TabGroups;
inline constexpr std::uint32_t kOperationClass = domain::op::class_of(kOperation);
inline constexpr std::size_t kMaxPages = 1024;
inline constexpr std::size_t kMaxTitle = 1024;
inline constexpr std::size_t kMaxGroups = 128;
// Tabs of all groups and the affected tabs of one reply together.
inline constexpr std::size_t kMaxReplyTabs = 1024;

[[nodiscard]] bool is_mutation(TabGroupRequestKind kind);

// The 32-byte metadata and the body (the title, then the pages), or a
// refusal when the request breaks the rules of its kind: List takes nothing;
// Create 1 to 1024 pages, a title, optionally a group id and a colour;
// Update a group id and at least one of title, colour and collapsed; Ungroup
// 1 to 1024 pages; Close a group id. Pages are distinct, with non-zero token
// and number; a title is at most 1024 bytes; a group id is not all zero.
[[nodiscard]] tranche::Decoded<tranche::EncodedRequest> encode_request(const TabGroupRequest& request);

// The reply to a request of `kind`.
[[nodiscard]] tranche::Decoded<TabGroupsSuccess> decode_success(tranche::ByteView metadata,
                                                                tranche::ByteView body,
                                                                TabGroupRequestKind kind);

[[nodiscard]] tranche::Decoded<PreparedRequest> prepare_request(const TabGroupRequest& request);

}  // namespace tab_groups

namespace windows {

inline constexpr std::uint16_t kOperation = domain::op::Windows;
inline constexpr std::uint32_t kOperationClass = domain::op::class_of(kOperation);
inline constexpr std::size_t kMaxWindows = 128;
inline constexpr std::size_t kMaxReplyTabs = 1024;

[[nodiscard]] bool is_mutation(WindowsRequestKind kind);

// 16 bytes: the kind and the window id, which is 1 or more for Close and 0
// for the other kinds.
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_request(WindowsRequestKind kind,
                                                              std::int64_t window_id);

[[nodiscard]] tranche::Decoded<WindowsSuccess> decode_success(tranche::ByteView metadata,
                                                              tranche::ByteView body,
                                                              WindowsRequestKind kind);

[[nodiscard]] tranche::Decoded<PreparedRequest> prepare_request(WindowsRequestKind kind,
                                                                std::int64_t window_id);

}  // namespace windows

}  // namespace tovrin_mcp::browser
