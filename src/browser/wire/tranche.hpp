#pragma once

// The binary conventions every operation payload of the browser client
// shares: big-endian integers without gaps, fixed heads followed by texts
// whose lengths stand in the head, zero reserved bytes, and strict decoding
// that refuses any byte it cannot account for.

#include "domain/ids.hpp"
#include "domain/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// `tranche`: the payload codec that every operation family's codec builds on.
namespace tovrin_mcp::browser::tranche {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Text limits of the tab and page payloads.
inline constexpr std::size_t kUrlLimit = 16384;
inline constexpr std::size_t kTitleLimit = 4096;
inline constexpr std::size_t kSelectorLimit = 4096;
// A single text decoded with utf8().
inline constexpr std::size_t kTextLimit = 16384;
inline constexpr std::size_t kFileNameMax = 255;
// Element references number the handles e1..e4096 of one snapshot.
inline constexpr std::uint32_t kMaxReference = 4096;

// A refusal carries no reason: whoever sees one handles it the same way.
struct Refusal {
  friend bool operator==(Refusal, Refusal) = default;
};

template <typename T>
using Decoded = std::expected<T, Refusal>;

// The request of an operation that sends a body besides its metadata.
struct EncodedRequest {
  Bytes metadata;
  Bytes body;
};

[[nodiscard]] inline std::unexpected<Refusal> refuse() {
  return std::unexpected(Refusal{});
}

[[nodiscard]] inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
[[nodiscard]] inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using domain::valid_utf8;

[[nodiscard]] bool all_zero(ByteView bytes);

// A tab value that names a tab: a token that is not all zero and a tab number.
[[nodiscard]] inline bool valid_tab(const domain::TabRef& tab) {
  return !tab.token.is_zero() && tab.instance != 0;
}

// The slice as an owned string when it is valid UTF-8 of at most kTextLimit bytes.
[[nodiscard]] Decoded<std::string> utf8(ByteView bytes);

struct TextPair {
  std::string first;   // the URL
  std::string second;  // the title
};

// The two texts that end a record: from `start`, `first_len` bytes of URL (at
// most kUrlLimit) and then `second_len` bytes of title (at most kTitleLimit),
// ending exactly at the end of `buffer`; both valid UTF-8.
[[nodiscard]] Decoded<TextPair> split_strings(ByteView buffer, std::size_t start, std::uint64_t first_len,
                                              std::uint64_t second_len);

// Builds a payload. Field order is the caller's; every integer is big-endian.
class Writer {
 public:
  explicit Writer(std::size_t capacity = 0) { bytes_.reserve(capacity); }

  Writer& u8(std::uint8_t value);
  Writer& u16(std::uint16_t value);
  Writer& u32(std::uint32_t value);
  Writer& u64(std::uint64_t value);
  // The one little-endian field width some payloads use.
  Writer& u32_le(std::uint32_t value);
  Writer& i64(std::int64_t value) { return u64(static_cast<std::uint64_t>(value)); }
  // IEEE 754 bits, big-endian.
  Writer& f64(double value);
  Writer& zeros(std::size_t count);
  Writer& bytes(ByteView data);
  Writer& text(std::string_view data) { return bytes(as_bytes(data)); }
  Writer& bytes16(const domain::Bytes16& data) { return bytes(data); }
  // The 24-byte tab value: token, then the tab number.
  Writer& tab(const domain::TabRef& tab) { return bytes16(tab.token.bytes()).u64(tab.instance); }

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] Bytes take() && { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// A writer of `capacity` bytes that starts with the head of a request about
// one page: its tab value and generation.
[[nodiscard]] inline Writer page_head(std::size_t capacity, const domain::TabRef& tab,
                                      std::uint32_t generation) {
  Writer w(capacity);
  w.tab(tab).u32(generation);
  return w;
}

// Reads big-endian fields at fixed offsets of a buffer whose length the caller
// has already checked. Reading outside it is a bug and throws.
class Fields {
 public:
  explicit Fields(ByteView bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] std::uint8_t u8(std::size_t at) const;
  [[nodiscard]] std::uint16_t u16(std::size_t at) const;
  [[nodiscard]] std::uint32_t u32(std::size_t at) const;
  [[nodiscard]] std::uint64_t u64(std::size_t at) const;
  [[nodiscard]] std::uint32_t u32_le(std::size_t at) const;
  [[nodiscard]] std::int64_t i64(std::size_t at) const { return static_cast<std::int64_t>(u64(at)); }
  [[nodiscard]] double f64(std::size_t at) const;
  [[nodiscard]] ByteView slice(std::size_t at, std::size_t count) const;
  [[nodiscard]] ByteView from(std::size_t at) const { return slice(at, bytes_.size() - at); }
  [[nodiscard]] domain::Bytes16 bytes16(std::size_t at) const;
  [[nodiscard]] domain::TabRef tab(std::size_t at) const;
  // True when the `count` bytes at `at` are all zero (reserved bytes).
  [[nodiscard]] bool zero(std::size_t at, std::size_t count) const { return all_zero(slice(at, count)); }

 private:
  void check(std::size_t at, std::size_t count) const;
  ByteView bytes_;
};

// Takes consecutive slices of a buffer, refusing to read past its end.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }
  [[nodiscard]] bool at_end() const { return position_ == bytes_.size(); }
  // The next `count` bytes, or nothing (and no move) when fewer remain.
  [[nodiscard]] std::optional<ByteView> take(std::uint64_t count);
  // The rest without moving.
  [[nodiscard]] ByteView rest() const { return bytes_.subspan(position_); }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

}  // namespace tovrin_mcp::browser::tranche
