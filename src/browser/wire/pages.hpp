#pragma once

// Payloads of the page operations: accessibility snapshot (0x300), content
// read (0x400), navigation commit (0x210), wait (0x211), and the older page
// read (operation 3) and navigate (operation 2). The four newer requests start
// with the tab value and the page generation the caller last observed;
// their decoders check that the answer is about that generation.

#include "browser/records/pages.hpp"
#include "browser/wire/tranche.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrin_mcp::browser {

namespace tranche {

inline constexpr std::uint8_t kMaxSnapshotDepth = 100;
inline constexpr std::size_t kSnapshotTextLimit = 2097152;
inline constexpr std::uint32_t kMaxSnapshotReferences = 4096;
inline constexpr std::size_t kContentLimit = 16777216;
inline constexpr std::uint32_t kMaxConsoleItems = 10000;
inline constexpr std::uint32_t kMaxWaitTimeoutMs = 30000;
inline constexpr std::size_t kPageReadTextLimit = 40960;

// The number of [ref=eN] handles in `text` when they run e1, e2, e3, ... in
// order of appearance, each number written in decimal without sign or leading
// zero and closed by "]"; nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> sequential_reference_count(std::string_view text);

// Refuses a depth above 100; mode and generation pass unchecked.
[[nodiscard]] Decoded<Bytes> encode_ax_snapshot(const domain::TabRef& tab, std::uint32_t generation,
                                                std::uint8_t mode, std::uint8_t depth);
[[nodiscard]] Decoded<AxSnapshotSuccess> decode_ax_snapshot(ByteView metadata, ByteView body,
                                                            std::uint32_t generation);

// Refuses options the kind does not allow, a selector flag (bit 0) that does
// not match a non-empty selector, and a selector over 4096 bytes. A kind
// outside 1 to 4 passes only with options 0 and no selector.
[[nodiscard]] Decoded<Bytes> encode_content_read(const domain::TabRef& tab, std::uint32_t generation,
                                                 std::uint8_t kind, std::uint8_t options,
                                                 std::string_view selector);
[[nodiscard]] Decoded<ContentReadSuccess> decode_content_read(ByteView metadata, ByteView body,
                                                              std::uint8_t kind, std::uint32_t generation);

// Refuses a URL over 16384 bytes, and a URL that is present for a kind other
// than 1 or missing for kind 1. Kind and level pass unchecked.
[[nodiscard]] Decoded<Bytes> encode_navigation_commit(const domain::TabRef& tab, std::uint32_t generation,
                                                      std::uint8_t kind, std::uint8_t level,
                                                      std::string_view url);
[[nodiscard]] Decoded<NavigationSuccess> decode_navigation_commit(ByteView metadata, ByteView body,
                                                                  std::uint32_t generation,
                                                                  std::uint8_t level);

// Refuses a timeout outside 1 to 30000 ms; for Time, a duration over 30000 ms
// or any text; for Text and Selector, a duration other than 0 or a text that is
// empty or over 4096 bytes.
[[nodiscard]] Decoded<Bytes> encode_wait_condition(const domain::TabRef& tab, std::uint32_t generation,
                                                   WaitCondition condition, std::uint32_t timeout_ms,
                                                   std::uint32_t duration_ms, std::string_view text);
[[nodiscard]] Decoded<WaitOutcome> decode_wait_condition(ByteView metadata, ByteView body,
                                                         WaitCondition condition, std::uint32_t timeout_ms);

}  // namespace tranche

namespace codec {

// Operation 3's request is the 24-byte tab value.
[[nodiscard]] tranche::Bytes encode_read_page_request(const domain::TabRef& tab);
[[nodiscard]] tranche::Decoded<PageRead> decode_read_success(tranche::ByteView metadata,
                                                             tranche::ByteView body);

// Operation 2: the tab value and the URL, whose length is not limited here.
[[nodiscard]] tranche::Decoded<tranche::Bytes> encode_navigate_request(const domain::TabRef& tab,
                                                                       std::string_view url);
// Success has neither metadata nor body.
[[nodiscard]] tranche::Decoded<void> decode_navigate_success(tranche::ByteView metadata,
                                                             tranche::ByteView body);

}  // namespace codec
}  // namespace tovrin_mcp::browser
