#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_mcp::domain {

using Bytes16 = std::array<std::uint8_t, 16>;

// 16 random bytes shaped as a version-4 UUID (RFC 9562).
[[nodiscard]] Bytes16 random_uuid_v4();

// An opaque random identifier; the tag keeps the five kinds apart.
template <typename Tag>
class RandomId {
 public:
  [[nodiscard]] static RandomId create() { return RandomId(random_uuid_v4()); }
  [[nodiscard]] static RandomId from_bytes(const Bytes16& bytes) { return RandomId(bytes); }

  [[nodiscard]] const Bytes16& bytes() const { return bytes_; }
  friend auto operator<=>(const RandomId&, const RandomId&) = default;

 private:
  explicit RandomId(const Bytes16& bytes) : bytes_(bytes) {}
  Bytes16 bytes_;
};

using EnrolledClientId = RandomId<struct EnrolledClientIdTag>;
using SessionId = RandomId<struct SessionIdTag>;
using AgentId = RandomId<struct AgentIdTag>;
using GroupId = RandomId<struct GroupIdTag>;
using LeaseId = RandomId<struct LeaseIdTag>;

// The 16 bytes the browser assigns to a tab.
class TabToken {
 public:
  TabToken() = default;
  explicit TabToken(const Bytes16& bytes) : bytes_(bytes) {}

  // Exactly 32 lower-case hexadecimal digits; an all-zero token is accepted.
  [[nodiscard]] static std::optional<TabToken> from_hex(std::string_view text);

  [[nodiscard]] const Bytes16& bytes() const { return bytes_; }
  [[nodiscard]] bool is_zero() const { return bytes_ == Bytes16{}; }
  [[nodiscard]] std::string to_hex() const;
  friend auto operator<=>(const TabToken&, const TabToken&) = default;
  // Two word compares instead of a call to memcmp: tokens are hash keys.
  friend bool operator==(const TabToken& a, const TabToken& b) {
    std::uint64_t a_words[2];
    std::uint64_t b_words[2];
    std::memcpy(a_words, a.bytes_.data(), sizeof a_words);
    std::memcpy(b_words, b.bytes_.data(), sizeof b_words);
    return ((a_words[0] ^ b_words[0]) | (a_words[1] ^ b_words[1])) == 0;
  }

 private:
  Bytes16 bytes_{};
};

// The identity of one browser tab. Orders by token bytes, then instance,
// which is the order the browser reports tabs in.
struct TabRef {
  TabToken token;
  std::uint64_t instance = 0;
  friend auto operator<=>(const TabRef&, const TabRef&) = default;
  friend bool operator==(const TabRef& a, const TabRef& b) {
    return a.instance == b.instance && a.token == b.token;
  }
};

// "<32 lower-case hex digits>.<instance in decimal>", stable across reconnects.
[[nodiscard]] std::string tab_key(const TabRef& tab);
// The same key added to the end of `text`.
void append_tab_key(const TabRef& tab, std::string& text);
// Parses a tab key; nothing for any malformed key, a zero token or instance 0.
[[nodiscard]] std::optional<TabRef> parse_tab_key(std::string_view text);

struct Bytes16Hash {
  std::size_t operator()(const Bytes16& b) const noexcept {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, b.data(), 8);
    std::memcpy(&hi, b.data() + 8, 8);
    return std::hash<std::uint64_t>{}(lo ^ (hi * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace tovrin_mcp::domain

template <typename Tag>
struct std::hash<tovrin_mcp::domain::RandomId<Tag>> {
  std::size_t operator()(const tovrin_mcp::domain::RandomId<Tag>& id) const noexcept {
    return tovrin_mcp::domain::Bytes16Hash{}(id.bytes());
  }
};

template <>
struct std::hash<tovrin_mcp::domain::TabToken> {
  std::size_t operator()(const tovrin_mcp::domain::TabToken& t) const noexcept {
    return tovrin_mcp::domain::Bytes16Hash{}(t.bytes());
  }
};

template <>
struct std::hash<tovrin_mcp::domain::TabRef> {
  std::size_t operator()(const tovrin_mcp::domain::TabRef& t) const noexcept {
    return std::hash<tovrin_mcp::domain::TabToken>{}(t.token) ^
           std::hash<std::uint64_t>{}(t.instance * 0xC2B2AE3D27D4EB4Full);
  }
};
