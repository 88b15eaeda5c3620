/*
 * Checks the crawl policy. PolicyRules is built from a parsed crawl config's policy object plus an
 * optional list of site domains. It answers check_navigation, check_request and
 * read_only_violation with nullopt to allow, or with a reason string to refuse. Navigation tests
 * URL form, scheme, domain, document extension, allow and deny patterns and method, and the
 * readOnly preset adds path, parameter and value tests. Request checks skip the URL, scheme and
 * domain tests but keep the rest. One test also counts live allocations to show a whole deny list
 * stays within a memory bound.
 */
#include "crawl/policy.hpp"

#include <gtest/gtest.h>

#include "crawl/rules.hpp"
#include "support/allocation_count.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovrin_mcp::crawl {
namespace {

using nlohmann::json;

// Wraps the policy text in a config with empty startUrls, then parses it and builds rules.
// Failures are reported with the policy text and the build error. Leaving domains empty lets every
// host pass, as the open case below shows.
PolicyRules rules_for(std::string_view policy, std::vector<std::string> domains = {}) {
  auto config = read_crawl_config(json::parse(R"({"startUrls":[],"policy":)" + std::string(policy) + "}"));
  EXPECT_TRUE(config) << policy;
  auto rules = PolicyRules::build(config->policy, std::move(domains));
  EXPECT_TRUE(rules) << policy << ": " << (rules ? "" : rules.error());
  return std::move(*rules);
}

// One URL and method with the reason expected from the check; nullopt means the URL must be
// allowed.
struct NavigationCase {
  std::string url;
  std::string method;
  std::optional<std::string_view> reason;
};

// Prints the URL and method on a mismatch, so a failing row among many cases can be found.
void expect_navigation(const PolicyRules& rules, const std::vector<NavigationCase>& cases) {
  for (const NavigationCase& c : cases) EXPECT_EQ(rules.check_navigation(c.url, c.method), c.reason) << c.url << " " << c.method;
}

// 600,000 deny patterns once took 3 GB, some 5 KB each compiled on its
// own; 5,000 show it in a few megabytes: each list is one program.
TEST(CrawlPolicy, APatternListIsOneProgramWithinItsBound) {
  // Gives 5,000 distinct deny patterns, /p0/ through /p4999/.
  json deny = json::array();
  for (int i = 0; i < 5'000; ++i) deny.push_back("/p" + std::to_string(i) + "/");
  auto config = read_crawl_config(json({{"startUrls", json::array()}, {"policy", {{"deny", deny}}}}));
  ASSERT_TRUE(config);
  // Counts live allocations just before the build, so the difference measures only what build
  // keeps alive. That difference must stay under 1 MiB (1 << 20).
  const std::size_t before = test::allocation_count().live;
  auto rules = PolicyRules::build(config->policy, {});
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_LT(test::allocation_count().live - before, std::size_t{1} << 20);
  // Matching ignores case, so /P4999/ hits the last pattern. /p5000/ was never added, and /p500/
  // needs a slash right after 500, so that URL passes.
  EXPECT_EQ(rules->check_navigation("https://a.test/P4999/x", "GET"), "denied_pattern");
  EXPECT_EQ(rules->check_navigation("https://a.test/p5000/x", "GET"), std::nullopt);

  // The list's bound, with a small one: patterns that each fit it alone.
  std::vector<std::string> large;
  // Sixteen patterns, each with a 20-letter class that costs engine memory.
  for (int i = 0; i < 16; ++i) large.push_back("p" + std::to_string(i) + "[a-z]{20}");
  // 64 << 10 is 65536, the byte count the refusal message quotes.
  constexpr std::int64_t kSmall = 64 << 10;
  // One pattern alone fits the small bound, so the refusal below comes only from the sixteen taken
  // together.
  ASSERT_TRUE(rules::regex_set({large[0]}, "policy.denyRequests", kSmall));
  const auto refused = rules::regex_set(large, "policy.denyRequests", kSmall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "policy.denyRequests patterns take more than 65536 bytes of engine memory together; use fewer or simpler "
            "patterns");
  // Without an explicit bound the default one accepts all sixteen.
  EXPECT_TRUE(rules::regex_set(large, "policy.denyRequests"));
}

TEST(CrawlPolicy, TablesHaveTheirSizes) {
  // Fixed sizes of the builtin tables; changing either table means changing these counts.
  EXPECT_EQ(builtin_document_extensions().size(), 47u);
  EXPECT_EQ(builtin_dangerous_words().size(), 41u);
}

TEST(CrawlPolicy, NavigationChecksInOrder) {
  // For domain site.test, the host compares without case and subdomains such as www pass.
  // othersite.test and site.test.evil are offsite, because the domain must end the host on a label
  // boundary. Extensions compare without case and the last suffix counts, so .gz is refused. A dot
  // inside a directory (v1.2) or a trailing dot is not treated as a document. The default methods
  // admit GET and lowercase head but not post.
  const PolicyRules site = rules_for("{}", {"site.test"});
  expect_navigation(site, {
                              {"https://SITE.test/", "GET", std::nullopt},
                              {"https://www.site.test/a", "GET", std::nullopt},
                              {"https://othersite.test/", "GET", "offsite"},
                              {"https://site.test.evil/", "GET", "offsite"},
                              {"not a url", "GET", "invalid_url"},
                              {"ftp://site.test/", "GET", "unsupported_scheme"},
                              {"data:text/html,x", "GET", "unsupported_scheme"},
                              {"https://site.test/report.PDF", "GET", "document_or_asset"},
                              {"https://site.test/archive.tar.gz", "GET", "document_or_asset"},
                              {"https://site.test/v1.2/page", "GET", std::nullopt},
                              {"https://site.test/page.", "GET", std::nullopt},
                              {"https://site.test/page.html", "GET", std::nullopt},
                              {"https://site.test/x", "post", "method_not_allowed"},
                              {"https://site.test/x", "head", std::nullopt},
                          });
  // With no domains listed, every host passes the offsite check.
  const PolicyRules open = rules_for("{}");
  EXPECT_EQ(open.check_navigation("https://anything.test/", "GET"), std::nullopt);

  // documentExtensions replaces the builtin list rather than adding to it. Here ".." gives the
  // empty extension, so "page." is refused. ".HTM" matches htm without case, and pdf, no longer
  // listed, passes.
  const PolicyRules empty_extension = rules_for(R"({"documentExtensions":["..", ".HTM"]})");
  EXPECT_EQ(empty_extension.check_navigation("https://a.test/page.", "GET"), "document_or_asset");
  EXPECT_EQ(empty_extension.check_navigation("https://a.test/page.htm", "GET"), "document_or_asset");
  EXPECT_EQ(empty_extension.check_navigation("https://a.test/a.pdf", "GET"), std::nullopt);

  // An allow list refuses any URL that matches none of its patterns. Deny still applies to allowed
  // URLs and also ignores case: /DOCS/Private matches /docs/ and then /docs/private.
  const PolicyRules patterns = rules_for(R"({"allow":["/docs/"],"deny":["secret","/docs/private"]})");
  expect_navigation(patterns, {
                                  {"https://a.test/docs/x", "GET", std::nullopt},
                                  {"https://a.test/blog/secret", "GET", "not_allowed"},
                                  {"https://a.test/DOCS/Private", "GET", "denied_pattern"},
                              });

  // An empty methods list refuses every method, GET included.
  const PolicyRules no_methods = rules_for(R"({"methods":[]})");
  EXPECT_EQ(no_methods.check_navigation("https://a.test/", "GET"), "method_not_allowed");
}

TEST(CrawlPolicy, RequestsPassWhatNavigationRefuses) {
  // The JSON escape leaves the regex tracker\.js. Invalid URLs, data: URLs and other hosts pass
  // request checks, while method, denyRequests patterns (case-insensitive) and readOnly path words
  // still refuse.
  const PolicyRules rules = rules_for(R"({"denyRequests":["tracker\\.js"],"preset":"readOnly"})", {"a.test"});
  EXPECT_EQ(rules.check_request("not a url", "DELETE"), std::nullopt);
  EXPECT_EQ(rules.check_request("data:text/plain,delete", "POST"), std::nullopt);
  EXPECT_EQ(rules.check_request("https://elsewhere.test/file.png", "GET"), std::nullopt);
  EXPECT_EQ(rules.check_request("https://a.test/x", "PUT"), "method_not_allowed");
  EXPECT_EQ(rules.check_request("https://cdn.test/Tracker.js", "GET"), "denied_request_pattern");
  EXPECT_EQ(rules.check_request("https://a.test/user/delete", "GET"), "dangerous_path");
}

TEST(CrawlPolicy, ReadOnlyPreset) {
  const PolicyRules rules = rules_for(R"({"preset":"readOnly","dangerousTerms":["Archive"]})");
  // Dangerous words count in the path after percent-decoding, joined to other words as in
  // deleteorder, or with an underscore; addition and newsletter pass. Keys repeated without case
  // are refused. Action-like keys pass only known values, so editor is unknown but edit_title and
  // Modifier pass, and an empty value passes. Values are decoded twice and a plus counts as a
  // space, so q=a%2520delete and q=new+product are refused.
  const std::vector<NavigationCase> cases = {
      {"https://a.test/user/delete", "GET", "dangerous_path"},
      {"https://a.test/order_delete", "GET", "dangerous_path"},
      {"https://a.test/deleteorder", "GET", "dangerous_path"},
      {"https://a.test/a%20delete", "GET", "dangerous_path"},
      {"https://a.test/archive", "GET", "dangerous_path"},
      {"https://a.test/addition", "GET", std::nullopt},
      {"https://a.test/newsletter", "GET", std::nullopt},
      {"https://a.test/x?a=1&A=2", "GET", "duplicate_parameter"},
      {"https://a.test/x?deleteOrder=1", "GET", "dangerous_parameter"},
      {"https://a.test/x?action=remove", "GET", "unknown_action"},
      {"https://a.test/x?action=view", "GET", std::nullopt},
      {"https://a.test/x?mode=edit_title", "GET", std::nullopt},
      {"https://a.test/x?mode=Modifier", "GET", std::nullopt},
      {"https://a.test/x?mode=editor", "GET", "unknown_action"},
      {"https://a.test/x?action=", "GET", std::nullopt},
      {"https://a.test/x?q=new+product", "GET", "dangerous_value"},
      {"https://a.test/x?q=newsletter", "GET", std::nullopt},
      {"https://a.test/x?q=a%2520delete", "GET", "dangerous_value"},
      {"https://a.test/x?q=addproducts", "GET", "dangerous_value"},
      {"https://a.test/x?q=newclientform", "GET", "dangerous_value"},
  };
  expect_navigation(rules, cases);
  // Gives the same reason without a method. A string that does not parse as a URL yields nullopt
  // rather than a refusal.
  EXPECT_EQ(rules.read_only_violation("https://a.test/x?action=remove"), "unknown_action");
  EXPECT_EQ(rules.read_only_violation("::"), std::nullopt);

  // Without the preset, none of the path, parameter or value tests run.
  const PolicyRules plain = rules_for("{}");
  EXPECT_EQ(plain.check_navigation("https://a.test/user/delete?action=remove", "GET"), std::nullopt);
}

}  // namespace
}  // namespace tovrin_mcp::crawl
