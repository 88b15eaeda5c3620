#include "domain/encoding.hpp"
#include "domain/sha256.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::domain {
namespace {

using test::text_bytes;

TEST(Base32, Rfc4648VectorsInLowerCaseWithoutPadding) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {{"", ""},
                                                                            {"f", "my"},
                                                                            {"fo", "mzxq"},
                                                                            {"foo", "mzxw6"},
                                                                            {"foob", "mzxw6yq"},
                                                                            {"fooba", "mzxw6ytb"},
                                                                            {"foobar", "mzxw6ytboi"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(to_base32_lower(text_bytes(plain)), encoded);
    EXPECT_EQ(from_base32_lower(encoded), text_bytes(plain)) << encoded;
  }
}

TEST(Base32, SixteenBytesGiveTwentySixCharacters) {
  std::vector<std::uint8_t> id(16, 0xFF);
  const auto text = to_base32_lower(id);
  EXPECT_EQ(text.size(), 26u);
  EXPECT_EQ(from_base32_lower(text), id);
}

TEST(Base32, RefusesNonCanonicalText) {
  for (const std::string_view bad : {"MZXW6", "mzxw6=", "mzxw1", "m", "mzx", "mzxw6y", "mz"}) {
    EXPECT_FALSE(from_base32_lower(bad).has_value()) << bad;
  }
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(to_hex(text_bytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(from_hex("01ABff"), text_bytes("\x01\xab\xff"));
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(Sha256, OneShotAndIncrementalAgree) {
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update(text_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256("abc"));
  EXPECT_EQ(to_hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tovrin_mcp::domain
