#include "domain/ids.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tovrin_mcp::domain {
namespace {

TabRef ascending_token(std::uint64_t instance) {
  Bytes16 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return TabRef{TabToken(b), instance};
}

TEST(TabKey, PrintsAndParsesBack) {
  const TabRef tab = ascending_token(42);
  const std::string key = tab_key(tab);
  EXPECT_EQ(key, "000102030405060708090a0b0c0d0e0f.42");
  EXPECT_EQ(parse_tab_key(key), tab);
}

TEST(TabKey, LargestInstanceAndLeadingZeros) {
  const std::string token = "000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(parse_tab_key(token + ".18446744073709551615"), ascending_token(18446744073709551615ull));
  const auto padded = parse_tab_key(token + ".007");
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, ascending_token(7));
  EXPECT_EQ(tab_key(*padded), token + ".7");
  // Every byte value of the token, and the widest instance, appended.
  Bytes16 high{};
  for (std::size_t i = 0; i < high.size(); ++i) high[i] = static_cast<std::uint8_t>(0xff - i * 17);
  std::string text = "key ";
  append_tab_key(TabRef{TabToken(high), 18446744073709551615ull}, text);
  EXPECT_EQ(text, "key ffeeddccbbaa99887766554433221100.18446744073709551615");
}

TEST(TabKey, RefusesMalformedKeys) {
  const std::string token = "000102030405060708090a0b0c0d0e0f";
  const std::string zeros(32, '0');
  for (const std::string& bad :
       {std::string(""), token, std::string("."), token + ".", token.substr(1) + ".1", token + "0.1",
        std::string("000102030405060708090A0B0C0D0E0F.1"), zeros + ".1", token + ".0", token + ".+1",
        token + ".-1", token + ".1.2", token + ".1 ", token + ". 1", token + ".18446744073709551616"}) {
    EXPECT_FALSE(parse_tab_key(bad).has_value()) << bad;
  }
}

TEST(TabToken, FromHexAcceptsZerosButNotUpperCase) {
  EXPECT_TRUE(TabToken::from_hex(std::string(32, '0')).has_value());
  EXPECT_FALSE(TabToken::from_hex(std::string(31, '0') + "A").has_value());
  EXPECT_FALSE(TabToken::from_hex(std::string(31, '0')).has_value());
}

TEST(RandomIds, AreVersion4AndDistinct) {
  std::unordered_set<SessionId> seen;
  for (int i = 0; i < 1000; ++i) {
    const SessionId id = SessionId::create();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace tovrin_mcp::domain
