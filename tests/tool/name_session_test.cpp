// The name_session tool and the normalisation of session names.

#include <string>

#include <gtest/gtest.h>

#include "tool/name_session.hpp"
#include "tool/structures_fixture.hpp"

namespace tovrin_mcp::tool::test {
namespace {

using name_session::normalize_session_name;
using nlohmann::json;

// Cases cover lower-casing, separators, the three-piece limit and the 32-byte limit. In
// "abcdefghij-klmnopqrstu-vwxyz0123456789" the pieces 10+1+11+1+27 make 50 bytes, and cutting to
// 32 leaves "vwxyz0123" as the last piece.
TEST(NormalizeSessionNameTest, LowerCaseWordsJoinedByHyphens) {
  const struct {
    std::string name;
    std::string label;
  } cases[] = {
      {"Research Run 7", "research-run-7"},
      {"One two three four", "one-two-three"},
      {"Checkout, Flow!! -- 2 / EU", "checkout-flow-2"},
      {"  --D\u00e9j\u00e0 vu--  ", "d-j-vu"},  // accented letters separate pieces
      {"ALLCAPS_and_under", "allcaps-and-under"},
      // 15 + 1 + 15 + 1 = 32 bytes end in a hyphen, which goes: 31 bytes.
      {"aaaaaaaaaaaaaaa bbbbbbbbbbbbbbb ccccccccccccccc", "aaaaaaaaaaaaaaa-bbbbbbbbbbbbbbb"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"abcdefghij-klmnopqrstu-vwxyz0123456789", "abcdefghij-klmnopqrstu-vwxyz0123"},
      // Beyond ASCII, only these lower-case to ASCII letters.
      {"\u212Aelvin", "kelvin"},
      {"\u0130stanbul", "i-stanbul"},
      {"\u00c5ngstr\u00f6m", "ngstr-m"},
      {"?!. --", ""},
      {"\u65e5\u672c\u8a9e", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_session_name(c.name), c.label);
  }
}

using NameSessionTest = StructuresTest;

// The text shows names with the prefix, while the structured reply holds bare labels. The first
// prior label is "session". Renaming touches no browser.
TEST_F(NameSessionTest, RenamesReportTheNewAndThePreviousName) {
  EXPECT_EQ(call("name_session", {{"name", "Research Run 7"}}),
            text_result("renamed to tovrin-mcp/research-run-7 (was tovrin-mcp/session)",
                        {{"current", "research-run-7"}, {"prior", "session"}}));
  EXPECT_EQ(call("name_session", {{"name", "Checkout Flow 2 EU"}}),
            text_result("renamed to tovrin-mcp/checkout-flow-2 (was tovrin-mcp/research-run-7)",
                        {{"current", "checkout-flow-2"}, {"prior", "research-run-7"}}));
  with_session([](boundary::CompatibilitySession& session) {
    EXPECT_EQ(session.display_name(), "tovrin-mcp/checkout-flow-2");
  });
  EXPECT_TRUE(browser_->operations().empty());
}

TEST_F(NameSessionTest, RefusedNamesChangeNothing) {
  // The 64-character limit counts characters, not bytes. 63 copies of e_acute plus "a" is 64
  // characters in 127 bytes, which passes; one more e_acute makes 65, which is refused.
  const std::string e_acute = "\u00e9";  // one character, two bytes
  std::string sixty_four;
  for (int i = 0; i < 63; ++i) sixty_four += e_acute;
  sixty_four += "a";
  const struct {
    json name;
    json answer;
  } cases[] = {
      {std::string(65, 'a'), failure("name must be at most 64 characters")},
      {sixty_four + e_acute, failure("name must be at most 64 characters")},
      {"?!.", failure("name must contain a usable session name")},
      {"\u00e9\u00e8", failure("name must contain a usable session name")},
      {7, invalid()},
      {nullptr, invalid()},
  };
  // A first rename gives a known prior name. The final "was tovrin-mcp/first" shows that no
  // refused case renamed the session.
  ASSERT_EQ(call("name_session", {{"name", "first"}})["isError"], false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.dump());
    EXPECT_EQ(call("name_session", {{"name", c.name}}), c.answer);
  }
  // 64 characters pass the length check, whatever their bytes.
  EXPECT_EQ(
      call("name_session", {{"name", sixty_four}}),
      text_result("renamed to tovrin-mcp/a (was tovrin-mcp/first)", {{"current", "a"}, {"prior", "first"}}));
}

}  // namespace
}  // namespace tovrin_mcp::tool::test
