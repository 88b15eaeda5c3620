/*
 * Checks background::Redactor, which is built from literal secrets, a compiled sensitive-parameter
 * regex and a flag that strips query and fragment from HTML links. Its text, url, html and json
 * methods replace secrets and sensitive values with the [REDACTED] marker. The text method
 * replaces literal secrets anywhere. url replaces sensitive query values, html replaces password
 * fields, sensitive names and quoted key-value pairs, and json replaces string values at any
 * depth. The cases fix the exact output form, including quoting and query encoding.
 */
#include "background/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crawl/rules.hpp"

namespace tovrin_mcp::crawl {
namespace {

using nlohmann::json;

// Compiles kDefaultSensitiveParams with the same helper the crawl rules use, so these tests match
// the names the crawler treats as sensitive.
background::Regex sensitive_default() {
  auto regex = rules::regex(kDefaultSensitiveParams, "sensitiveParams");
  EXPECT_TRUE(regex);
  return std::move(*regex);
}

background::Redactor redactor(std::vector<std::string> secrets = {}, bool strip = false) {
  return background::Redactor(std::move(secrets), sensitive_default(), strip);
}

TEST(CrawlRedact, LiteralSecretsLongestFirstAndNeverShortOnes) {
  // The two-byte and one-byte secrets are dropped while three-byte zzz stays, and the duplicate
  // secret collapses. The rest sort longest first, so secret-long-value is replaced whole before
  // secret could cut it. In "zzzz" the first three bytes match and one z is left.
  const background::Redactor r = redactor({"ab", "x", "secret", "secret-long-value", "secret", "zzz"});
  EXPECT_EQ(r.secrets(), (std::vector<std::string>{"secret-long-value", "secret", "zzz"}));
  EXPECT_EQ(r.text("ab x secret-long-value, secret; zzzz"), "ab x [REDACTED], [REDACTED]; [REDACTED]z");
  EXPECT_EQ(r.text("nothing to see"), "nothing to see");
  EXPECT_EQ(r.text(""), "");
  // Case matters, and a marker never forms a secret anew.
  EXPECT_EQ(redactor({"RED"}).text("red [RED]"), "red [[REDACTED]]");
}

TEST(CrawlRedact, Urls) {
  // Sensitive query values get a percent-encoded marker and the password leaves the userinfo. The
  // query is re-encoded, so %20 becomes +, and an empty query stays. Literal secrets are replaced
  // unencoded in path and query. Text that is not a URL only gets literal replacement, so token=x
  // there is kept.
  const background::Redactor r = redactor({"s3cr3t"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.test/p?token=abc&page=2", "https://a.test/p?token=%5BREDACTED%5D&page=2"},
      {"https://user:pw@a.test/p#frag", "https://user@a.test/p#frag"},
      {"https://a.test/p?q=a%20b&Auth_Code=1", "https://a.test/p?q=a+b&Auth_Code=%5BREDACTED%5D"},
      {"https://a.test/p?", "https://a.test/p?"},
      {"https://a.test/s3cr3t?x=s3cr3t", "https://a.test/[REDACTED]?x=[REDACTED]"},
      {"not a url s3cr3t?token=x", "not a url [REDACTED]?token=x"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(r.url(url), expected) << url;
}

TEST(CrawlRedact, HtmlPasses) {
  // Attribute names and values match without case, and each rewritten value is put in double
  // quotes. Inputs are caught by password type, a sensitive name or a password autocomplete hint;
  // email and a textarea id are not. Query values inside href, &amp; separators, JSON-like pairs
  // and script assignments are redacted too. An invalid UTF-8 byte is replaced rather than passed
  // through.
  const background::Redactor r = redactor({"literal-secret"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<input type="password" value="hunter2">)", R"(<input type="password" value="[REDACTED]">)"},
      {R"(<INPUT TYPE=PASSWORD VALUE=hunter2>)", R"(<INPUT TYPE=PASSWORD VALUE="[REDACTED]">)"},
      {R"(<input name='user_token' value='abc'>)", R"(<input name='user_token' value="[REDACTED]">)"},
      {R"(<input name="email" value="me@a.test">)", R"(<input name="email" value="me@a.test">)"},
      {R"(<input autocomplete="Current-Password" value=xyz>)",
       R"(<input autocomplete="Current-Password" value="[REDACTED]">)"},
      {R"(<meta name="csrf-token" content="zzz">)", R"(<meta name="csrf-token" content="[REDACTED]">)"},
      {R"(<meta property="og:title" content="Title">)", R"(<meta property="og:title" content="Title">)"},
      {R"(<textarea id=session_notes>x</textarea>)", R"(<textarea id=session_notes>x</textarea>)"},
      {R"(<a href='/x?csrf=123&page=2'>)", R"(<a href='/x?csrf=[REDACTED]&page=2'>)"},
      {R"(<a href="/p?a=1&amp;token=zz">)", R"(<a href="/p?a=1&amp;token=[REDACTED]">)"},
      {R"(<form action="/a?b=1#c">)", R"(<form action="/a?b=1#c">)"},
      {R"(<a HREF = "/x?Token=1&q='2'">)", R"(<a HREF = "/x?Token=[REDACTED]&q='2'">)"},
      {R"({'csrf' : 'abc', "x": "y"})", R"({'csrf' : '[REDACTED]', "x": "y"})"},
      {R"(<script>var c = {"apiKey": "abc123", "name": "x"};</script>)",
       R"(<script>var c = {"apiKey": "[REDACTED]", "name": "x"};</script>)"},
      {R"(<script>session_id = 'q1w2';</script>)", R"(<script>session_id = '[REDACTED]';</script>)"},
      {"see /p?session_id=abc&x=1 and literal-secret", "see /p?session_id=[REDACTED]&x=1 and [REDACTED]"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(r.html(html), expected) << html;

  // With strip set, href and src lose query and fragment, and a link with neither stays as it was.
  const background::Redactor strip = redactor({}, true);
  EXPECT_EQ(strip.html(R"(<a href="/a?b=1#c">x</a><img src='/i#top'><a href="/plain">)"),
            R"(<a href="/a">x</a><img src='/i'><a href="/plain">)");
}

TEST(CrawlRedact, JsonAtEveryDepthButKeysAndNumbers) {
  // Strings are redacted wherever the secret appears in them, but keys and numbers stay even when
  // they hold the secret's text.
  const background::Redactor r = redactor({"secret-x", "12345"});
  json value = json::parse(
      R"({"has secret-x key": "a secret-x value", "n": 12345, "s": "12345", "arr": [[{"deep": ["secret-x"]}]], "b": true})");
  r.json(value);
  EXPECT_EQ(value, json::parse(R"({"has secret-x key": "a [REDACTED] value", "n": 12345, "s": "[REDACTED]",
                                 "arr": [[{"deep": ["[REDACTED]"]}]], "b": true})"));

  // Nesting far deeper than a call stack would take.
  constexpr int kDepth = 200000;
  // Builds 200,000 nested arrays around one string; r.json must reach it without running out of
  // stack.
  std::string text(kDepth, '[');
  text += "\"secret-x\"";
  text.append(kDepth, ']');
  json deep = json::parse(text);
  r.json(deep);
  const json* node = &deep;
  // Walks down to the innermost element to confirm it was redacted.
  for (int i = 0; i < kDepth; ++i) node = &(*node)[0];
  EXPECT_EQ(*node, "[REDACTED]");
}

}  // namespace
}  // namespace tovrin_mcp::crawl
