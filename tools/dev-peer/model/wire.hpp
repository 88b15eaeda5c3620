#pragma once

// Byte-level helpers of the model's payload codecs: a writer and a bounds
// checked reader of fixed heads (big-endian, with little-endian variants for
// the tab-group payloads) and the texts that follow them.

#include "domain/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_mcp::dev_peer::model {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Id16 = std::array<std::uint8_t, 16>;

// Bytes are written into a buffer that grows geometrically and is cut to
// what was written when taken.
class Writer {
 public:
  Writer& u8(std::uint64_t v) {
    *room(1) = static_cast<std::uint8_t>(v);
    return *this;
  }
  Writer& u16(std::uint64_t v) { return be(v, 2); }
  Writer& u32(std::uint64_t v) { return be(v, 4); }
  Writer& u64(std::uint64_t v) { return be(v, 8); }
  Writer& i64(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 8); }
  Writer& u32le(std::uint64_t v) {
    std::uint8_t* at = room(4);
    for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  Writer& zeros(std::size_t n) {
    if (n > 0) std::memset(room(n), 0, n);
    return *this;
  }
  Writer& bytes(ByteView b) { return append(b.data(), b.size()); }
  Writer& text(std::string_view t) { return append(t.data(), t.size()); }
  // Room for `n` bytes in all, so that writing them allocates once.
  Writer& reserve(std::size_t n) {
    if (n > out_.size()) out_.resize(n);
    return *this;
  }
  [[nodiscard]] std::size_t size() const { return used_; }
  [[nodiscard]] Bytes take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }

 private:
  // The next `n` bytes of the buffer, now counted as written.
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - used_ < n) out_.resize(std::max(out_.size() * 2, used_ + n));
    std::uint8_t* at = out_.data() + used_;
    used_ += n;
    return at;
  }
  Writer& append(const void* data, std::size_t n) {
    if (n > 0) std::memcpy(room(n), data, n);
    return *this;
  }
  Writer& be(std::uint64_t v, std::size_t width) {
    std::uint8_t* at = room(width);
    for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    return *this;
  }
  Bytes out_;
  std::size_t used_ = 0;
};

// Reads never go past the end: a short read yields zeros and clears ok().
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(be(8)); }
  std::uint32_t u32le() {
    if (!take(4)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[pos_ - 4 + i]) << (8 * i);
    return v;
  }
  Id16 id16() {
    Id16 out{};
    if (take(16))
      std::copy(data_.begin() + static_cast<std::ptrdiff_t>(pos_ - 16),
                data_.begin() + static_cast<std::ptrdiff_t>(pos_), out.begin());
    return out;
  }
  ByteView bytes(std::uint64_t n) {
    if (n > remaining() || !take(static_cast<std::size_t>(n))) {
      ok_ = false;
      return {};
    }
    return data_.subspan(pos_ - static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  std::string text(std::uint64_t n) {
    const auto b = bytes(n);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  // True when the next `n` bytes exist and are all zero; consumes them.
  bool zeros(std::size_t n) {
    const auto b = bytes(n);
    if (!ok_) return false;
    for (const auto byte : b) {
      if (byte != 0) return false;
    }
    return true;
  }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] bool ok() const { return ok_; }
  // Everything was read and nothing was short.
  [[nodiscard]] bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool take(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }
  std::uint64_t be(std::size_t width) {
    if (!take(width)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = pos_ - width; i < pos_; ++i) v = (v << 8) | data_[i];
    return v;
  }

  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

[[nodiscard]] inline bool all_zero(ByteView b) {
  for (const auto byte : b) {
    if (byte != 0) return false;
  }
  return true;
}

[[nodiscard]] inline ByteView view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
using domain::valid_utf8;

// 16 random bytes, never all zero.
[[nodiscard]] Id16 random_id();

}  // namespace tovrin_mcp::dev_peer::model
