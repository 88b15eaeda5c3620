// URLs and form queries by the URL standard, as the host functions give
// them to scripts.

#include "script/url_hosts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_support.hpp"

namespace tovrin_mcp::script {
namespace {

using nlohmann::json;

// One parse_url case: `base` is nullopt when the input is parsed without a base, and `parts` is
// nullopt when parsing must fail.
struct ParseCase {
  std::string input;
  std::optional<std::string> base;
  std::optional<UrlParts> parts;
};

TEST(UrlPartsTest, ParsedUrlsGiveTheElevenGetterValues) {
  // The cases show the rules the parser follows: hosts are lowercased, dot segments are resolved,
  // and a default port such as 80 for http is dropped. A space in a query is percent-encoded, and
  // a non-ASCII host becomes punycode. Non-special schemes such as mailto and file give origin
  // "null", while blob takes its inner URL's origin. A port above 65535, a space in the host, or a
  // relative input without a usable base gives no parts.
  const std::vector<ParseCase> cases = {
      {"https://user:pw@Example.COM:8080/a/../b?x=1#frag", std::nullopt,
       UrlParts{"https://user:pw@example.com:8080/b?x=1#frag", "https://example.com:8080", "https:", "user",
                "pw", "example.com:8080", "example.com", "8080", "/b", "?x=1", "#frag"}},
      {"http://example.com:80/", std::nullopt,
       UrlParts{"http://example.com/", "http://example.com", "http:", "", "", "example.com", "example.com",
                "", "/", "", ""}},
      {"/a?x=1 2", "https://example.test",
       UrlParts{"https://example.test/a?x=1%202", "https://example.test", "https:", "", "", "example.test",
                "example.test", "", "/a", "?x=1%202", ""}},
      // A bare "?" and "#" are kept in the href but give empty parts.
      {"https://example.com/?#", std::nullopt,
       UrlParts{"https://example.com/?#", "https://example.com", "https:", "", "", "example.com",
                "example.com", "", "/", "", ""}},
      {"mailto:someone@example.com", std::nullopt,
       UrlParts{"mailto:someone@example.com", "null", "mailto:", "", "", "", "", "", "someone@example.com",
                "", ""}},
      {"file:///tmp/x", std::nullopt,
       UrlParts{"file:///tmp/x", "null", "file:", "", "", "", "", "", "/tmp/x", "", ""}},
      {"blob:https://example.com:443/id", std::nullopt,
       UrlParts{"blob:https://example.com:443/id", "https://example.com", "blob:", "", "", "", "", "",
                "https://example.com:443/id", "", ""}},
      {"http://[::1]:3000/", std::nullopt,
       UrlParts{"http://[::1]:3000/", "http://[::1]:3000", "http:", "", "", "[::1]:3000", "[::1]", "3000",
                "/", "", ""}},
      {"https://m\xC3\xBCnchen.de/", std::nullopt,
       UrlParts{"https://xn--mnchen-3ya.de/", "https://xn--mnchen-3ya.de", "https:", "", "",
                "xn--mnchen-3ya.de", "xn--mnchen-3ya.de", "", "/", "", ""}},
      {"not a url", std::nullopt, std::nullopt},
      {"/relative", std::nullopt, std::nullopt},
      {"x", "not absolute", std::nullopt},
      {"https://example.com:99999/", std::nullopt, std::nullopt},
      {"https://exa mple.com/", std::nullopt, std::nullopt},
  };
  // UrlParts is compared whole, so all eleven getter values in the order href, origin, protocol,
  // username, password, host, hostname, port, pathname, search, hash must match.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_url(c.input, c.base), c.parts) << c.input;
  }
}

// One set_url_part case: `result` is nullopt when the call itself answers no parts.
struct SetCase {
  std::string href;
  std::string field;
  std::string value;
  std::optional<std::string> result;  // the new href
};

TEST(UrlPartsTest, SettersChangeOnePartAndIgnoreWhatTheyRefuse) {
  const std::string start = "https://example.test/p?q=1#h";
  // A refused value, such as a bad scheme, a switch from a special to a non-special scheme, or a
  // non-numeric port, leaves the href as it was. Setting username or host on a mailto URL is also
  // ignored. origin, searchParams, an unparseable href and an unparseable new href answer nothing.
  const std::vector<SetCase> cases = {
      {start, "href", "http://other.test/x", "http://other.test/x"},
      {start, "href", "nope", std::nullopt},
      {start, "protocol", "wss:", "wss://example.test/p?q=1#h"},
      {start, "protocol", "1bad", start},
      {start, "protocol", "mailto", start},
      {"mailto:a@b.test", "username", "u", "mailto:a@b.test"},
      {"mailto:a@b.test", "host", "c.test", "mailto:a@b.test"},
      {start, "port", "letters", start},
      {start, "port", "8080", "https://example.test:8080/p?q=1#h"},
      {start, "search", "?", "https://example.test/p?#h"},
      {start, "search", "", "https://example.test/p#h"},
      {start, "hash", "#", "https://example.test/p?q=1#"},
      {start, "origin", "https://x.test", std::nullopt},
      {start, "searchParams", "a=1", std::nullopt},
      {"not a url", "hash", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = set_url_part(c.href, c.field, c.value);
    // Index 0 of the answered parts is the href.
    const std::optional<std::string> href = parts ? std::optional<std::string>((*parts)[0]) : std::nullopt;
    EXPECT_EQ(href, c.result) << c.href << " " << c.field << " = " << c.value;
  }
  // A bare "?" or "#" in the href gives an empty part.
  const auto bare = set_url_part(start, "search", "?");
  ASSERT_TRUE(bare);
  // Index 9 is search: "?" stays in the href as "p?#h", but the search part is empty.
  EXPECT_EQ((*bare)[9], "");
}

// One parse_form case: the query and the decoded name/value pairs it must give, in order.
struct FormCase {
  std::string query;
  FormPairs pairs;
};

TEST(FormTest, QueriesParseIntoDecodedPairs) {
  // A leading "?" is not stripped and empty segments between "&" are skipped. A segment without
  // "=" gets an empty value, and only the first "=" splits. "+" becomes a space, while malformed
  // escapes like "%zz" or "%4" stay literal, so "%%41" gives "%A".
  const std::vector<FormCase> cases = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"", {}},
      {"?a=1", {{"?a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"a+b=c+d%20e%2B", {{"a b", "c d e+"}}},
      {"%zz=%4&%=%%41", {{"%zz", "%4"}, {"%", "%A"}}},
      {"%E2%82%AC=%C3%A9", {{"\xE2\x82\xAC", "\xC3\xA9"}}},
      {"x=%F0%9F%98%80", {{"x", "\xF0\x9F\x98\x80"}}},
      // Invalid UTF-8 after decoding: one U+FFFD per ill-formed sequence.
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%F0%9F%98", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%F0%9F%98a",
       {{"x",
         "\xEF\xBF\xBD"
         "a"}}},
      {"x=%ED%A0%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"null", {{"null", ""}}},
  };
  // FormPairs is compared in order, so duplicates and their positions count.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_form(c.query), c.pairs) << c.query;
  }
}

// ---- As host functions ---------------------------------------------------------

class UrlHostTest : public ::testing::Test {
 protected:
  // A failed install is reported but does not stop the test, so the later calls then show up as
  // thrown errors.
  UrlHostTest() {
    const auto installed = install_url_hosts(engine_.ctx());
    EXPECT_TRUE(installed) << installed.error();
  }

  // Turns a thrown script error into the string "thrown: <error>", so a failure appears inside the
  // compared JSON instead of as an empty expected value.
  json js(const std::string& body) {
    auto value = engine_.json(body);
    if (!value) return json("thrown: " + value.error());
    return std::move(*value);
  }

  test::Engine engine_;
};

TEST_F(UrlHostTest, UrlFunctionsAnswerNewArraysOrUndefined) {
  // Pushing onto one answer gives length 12 while a fresh call still gives 11, so each call
  // answers a new array. A relative input with no base or an undefined base gives undefined. Lone
  // surrogates in the input come out as %EF%BF%BD.
  EXPECT_EQ(
      js("const parts = __tovrinMcpUrlParse('/a?b', 'https://x.test');"
         "parts.push('mine');"
         "return [Array.isArray(parts), parts.length, __tovrinMcpUrlParse('/a?b', 'https://x.test').length,"
         "    parts[0], typeof __tovrinMcpUrlParse('/a'), typeof __tovrinMcpUrlParse('/a', undefined),"
         "    __tovrinMcpUrlSet('https://x.test/', 'port', 'letters')[0],"
         "    typeof __tovrinMcpUrlSet('https://x.test/', 'origin', 'https://y.test'),"
         "    typeof __tovrinMcpUrlSet('https://x.test/', 'href', 'nope'),"
         "    __tovrinMcpUrlParse('https://x.test/\\ud800?\\udfff')[0]];"),
      json({true, 12, 11, "https://x.test/a?b", "undefined", "undefined", "https://x.test/", "undefined",
            "undefined", "https://x.test/%EF%BF%BD?%EF%BF%BD"}));
  // Every missing or non-string argument throws a TypeError. __tovrinMcpFormSerialize takes only
  // an array, not a query string.
  EXPECT_EQ(js("return [() => __tovrinMcpUrlParse(1), () => __tovrinMcpUrlParse(), () => "
               "__tovrinMcpUrlSet('a', 'b'),"
               "    () => __tovrinMcpFormParse(null), () => __tovrinMcpFormSerialize('a=1')].map((call) => {"
               "  try { call(); return 'no error'; } catch (e) { return e instanceof TypeError; }"
               "});"),
            json({true, true, true, true, true}));
}

TEST_F(UrlHostTest, FormFunctionsRoundTripAndSkipPairsThatAreNotTwoStrings) {
  EXPECT_EQ(js("return __tovrinMcpFormParse('a=1&b+c=%C3%A9');"), json::array({{"a", "1"}, {"b c", "\xC3\xA9"}}));
  // Only entries that are arrays of exactly two strings are serialized: the three-element array,
  // the one-element array, the bare string, [1, 2] and [] are skipped. A space becomes "+", "&",
  // "=" and "~" are escaped, "*-._" stay literal, and a lone surrogate becomes %EF%BF%BD.
  EXPECT_EQ(js("return __tovrinMcpFormSerialize([['a b', 'c&d'], ['x', 'y', 'z'], ['only'], 'not a pair',"
               "    [1, 2], ['\\u00e9', '\\ud83d\\ude00~*-._'], ['\\ud800', '='], []]);"),
            "a+b=c%26d&%C3%A9=%F0%9F%98%80%7E*-._&%EF%BF%BD=%3D");
  // An empty pair list serializes to the empty string.
  EXPECT_EQ(js("return __tovrinMcpFormSerialize([]);"), "");
}

}  // namespace
}  // namespace tovrin_mcp::script
