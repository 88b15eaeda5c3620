/*
 * Checks crawl::rules. It covers regex compilation under a memory budget and canonicalize, which
 * normalizes a URL and drops ignored parameters. It also covers classify, which reduces a URL to a
 * route template and a RouteKind, and canonical_route, which must agree with canonicalize,
 * classify and host_of run in turn. The host, origin, path and truncation helpers are checked as
 * well. The Budget tests show reserve either admitting a route and counting it in a BudgetState or
 * returning the name of the limit it breaks, and they fix the JSON forms of RouteKind and
 * BudgetState.
 */
#include "crawl/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrin_mcp::crawl::rules {
namespace {

using nlohmann::json;

// Compiles one pattern under the label "test" and reports the pattern on failure.
Regex compiled(std::string_view pattern) {
  auto regex = rules::regex(pattern, "test");
  EXPECT_TRUE(regex.has_value()) << pattern;
  return std::move(*regex);
}

// Static, so each default pattern is compiled once for all tests.
const Regex& ignore_default() {
  static const Regex regex = compiled(kDefaultIgnoreParams);
  return regex;
}

const Regex& sensitive_default() {
  static const Regex regex = compiled(kDefaultSensitiveParams);
  return regex;
}

TEST(CrawlRegex, CompilesCaseInsensitiveUnanchoredAndNamesTheBadPattern) {
  // Matching ignores case, including for non-ASCII letters. Patterns are unanchored unless they
  // anchor themselves, so ^utm_ misses x_utm_ while b is found inside abc.
  const Regex regex = compiled("^utm_");
  EXPECT_TRUE(regex.search("UTM_source"));
  EXPECT_FALSE(regex.search("x_utm_"));
  EXPECT_TRUE(compiled("caf\u00e9").search("CAF\u00c9"));
  EXPECT_TRUE(compiled("b").search("abc"));

  // The error names the label and the first bad pattern in backticks, followed by the engine's own
  // message.
  const auto bad = rules::regex_set({"ok", "(open", "[also"}, "policy.deny");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid policy.deny regex `(open`: ")) << bad.error();
  EXPECT_GT(bad.error().size(), std::string_view("invalid policy.deny regex `(open`: ").size());

  // The 1 MiB budget refuses a pattern that RE2's default budget would take.
  constexpr std::string_view kLarge = R"((?:\pL|\pN){200})";
  // With default RegexOptions the same pattern compiles; only rules::regex applies the smaller
  // budget.
  EXPECT_TRUE(Regex::compile(kLarge, RegexOptions{}).has_value());
  const auto huge = rules::regex(kLarge, "ignoreParams");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "invalid ignoreParams regex `(?:\\pL|\\pN){200}`: pattern too large - compile failed");
}

TEST(CrawlRules, Canonicalize) {
  // Userinfo and fragment go, the host is lowercased and the default port dropped. Dot segments
  // resolve and pairs sort by key, then value. utm_ and fbclid keys are removed without case. A
  // bare key gets "=", and empty pairs and an empty query vanish. Values re-encode: %20 becomes +,
  // %2a becomes *, and hex goes uppercase. Hosts become punycode, while other schemes and relative
  // references give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://user:pw@Example.TEST:443/a/./b/../c?x=1#frag", "https://example.test/a/c?x=1"},
      {"http://example.test:80", "http://example.test/"},
      {"http://example.test:8080/", "http://example.test:8080/"},
      {"https://a.test/?b=2&a=1&a=0", "https://a.test/?a=0&a=1&b=2"},
      {"https://a.test/?utm_source=x", "https://a.test/"},
      {"https://a.test/?UTM_Medium=x&fbclid=1&q=2", "https://a.test/?q=2"},
      {"https://a.test/?a", "https://a.test/?a="},
      {"https://a.test/p?", "https://a.test/p"},
      {"https://a.test/?q=a+b&r=a%20b", "https://a.test/?q=a+b&r=a+b"},
      {"https://a.test/?k=%7E%2a%c3%a9%2F", "https://a.test/?k=%7E*%C3%A9%2F"},
      {"https://a.test/?k=%FF", "https://a.test/?k=%EF%BF%BD"},
      {"https://a.test/?b=1&&a=2&", "https://a.test/?a=2&b=1"},
      {"https://b\u00fccher.test/", "https://xn--bcher-kva.test/"},
      {"ftp://a.test/", std::nullopt},
      {"mailto:me@a.test", std::nullopt},
      {"data:text/plain,x", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(canonicalize(url, ignore_default()), expected) << url;
}

TEST(CrawlRules, BoundedUrlsAndTexts) {
  const std::string fits = "https://a.test/?" + std::string(kMaxUrlBytes - 16, 'a');
  EXPECT_EQ(bounded_url(fits), fits);
  // Past the bound: the first 256 bytes, cut at a character, and the length.
  std::string over = "https://a.test/" + std::string(240, 'b') + "\xC3\xA9" + std::string(kMaxUrlBytes, 'c');
  // The prefix plus 240 b is 255 bytes, and the two-byte character takes bytes 256 and 257. A
  // 256-byte cut would split it, so only 255 bytes are kept, followed by "..." and the full
  // length.
  EXPECT_EQ(bounded_url(over), "https://a.test/" + std::string(240, 'b') + "... (" + std::to_string(over.size()) + " bytes)");
  EXPECT_EQ(bounded_text("abc", 3), "abc");
  EXPECT_EQ(bounded_text("abcd", 3), "abc...");
  // A limit of 2 would split the two-byte character, so only "a" is kept.
  EXPECT_EQ(bounded_text("a\xC3\xA9", 2), "a...");
}

TEST(CrawlRules, HostOriginAndPathAndQuery) {
  // host_of lowercases, drops the port, keeps IPv6 brackets and accepts any scheme with a host. It
  // gives nullopt when there is no host.
  EXPECT_EQ(host_of("https://WWW.A.test:8443/x"), "www.a.test");
  EXPECT_EQ(host_of("ftp://files.test/"), "files.test");
  EXPECT_EQ(host_of("http://[::1]:8080/"), "[::1]");
  EXPECT_EQ(host_of("mailto:x@a.test"), std::nullopt);
  EXPECT_EQ(host_of("nonsense"), std::nullopt);

  // origin_of takes only http and https and drops a default port.
  EXPECT_EQ(origin_of("HTTPS://A.test:443/x?y"), "https://a.test");
  EXPECT_EQ(origin_of("http://a.test:8080/x"), "http://a.test:8080");
  EXPECT_EQ(origin_of("ftp://a.test/"), std::nullopt);
  EXPECT_EQ(origin_of("a.test"), std::nullopt);

  // An unparsable URL or an empty path gives "/". An empty query "?" stays, the fragment goes, and
  // spaces are percent-encoded.
  EXPECT_EQ(path_and_query("::nonsense"), "/");
  EXPECT_EQ(path_and_query("https://a.test"), "/");
  EXPECT_EQ(path_and_query("https://a.test/x?"), "/x?");
  EXPECT_EQ(path_and_query("https://a.test/x?a=1&b#f"), "/x?a=1&b");
  EXPECT_EQ(path_and_query("https://a.test/a b"), "/a%20b");
}

TEST(CrawlRules, Classify) {
  struct Case {
    std::string url;
    std::string route_template;
    RouteKind kind;
  };
  // The template is host, then path, then "?", then sorted, case-folded, de-duplicated keys.
  // Numeric, uuid and 16-hex segments become placeholders, but 15 hex characters stay. Action-like
  // keys add "#key=value" in lowercase, and sensitive keys are dropped. Placeholders, *_id keys
  // and action=delete give Detail, edit words give Edit and page gives Pagination. Other keys give
  // Filter, and no keys give List.
  const std::vector<Case> cases = {
      {"https://A.test/", "a.test/?", RouteKind::List},
      {"https://a.test/item/123/", "a.test/item/{id}/?", RouteKind::Detail},
      {"https://a.test/u/0F8FAD5B-D9CB-469F-A165-70867728950E", "a.test/u/{uuid}?", RouteKind::Detail},
      {"https://a.test/h/0123456789abcde", "a.test/h/0123456789abcde?", RouteKind::List},
      {"https://a.test/h/0123456789abcdeF", "a.test/h/{hash}?", RouteKind::Detail},
      {"https://a.test/h/1234567890123456", "a.test/h/{id}?", RouteKind::Detail},
      {"https://a.test/Blog/Post", "a.test/Blog/Post?", RouteKind::List},
      {"https://a.test/x?action=delete", "a.test/x?action#action=delete", RouteKind::Detail},
      {"https://a.test/x?mode=edit_form", "a.test/x?mode#mode=edit_form", RouteKind::Edit},
      {"https://a.test/x?do=view&cmd=Modify", "a.test/x?cmd&do#cmd=modify&do=view", RouteKind::Edit},
      {"https://a.test/x?action=", "a.test/x?action", RouteKind::Filter},
      {"https://a.test/x?page=2&id=5", "a.test/x?id&page", RouteKind::Pagination},
      {"https://a.test/x?customer_id=5", "a.test/x?customer_id", RouteKind::Detail},
      {"https://a.test/x?_id=5", "a.test/x?_id", RouteKind::Detail},
      {"https://a.test/x?q=x&Q=y&b=1", "a.test/x?b&q", RouteKind::Filter},
      {"https://a.test/x?token=abc&sid=1&q=1", "a.test/x?q", RouteKind::Filter},
      {"https://a.test/x?csrf_token=abc", "a.test/x?", RouteKind::List},
  };
  for (const Case& c : cases) {
    const auto route = classify(c.url, sensitive_default());
    ASSERT_TRUE(route.has_value()) << c.url;
    EXPECT_EQ(route->route_template, c.route_template) << c.url;
    EXPECT_EQ(route->kind, c.kind) << c.url;
  }
  // No host, or no parse at all, gives nullopt.
  EXPECT_EQ(classify("mailto:x", sensitive_default()), std::nullopt);
  EXPECT_EQ(classify("::", sensitive_default()), std::nullopt);
}

TEST(CrawlRules, CanonicalRouteIsCanonicalizeThenClassifyAndHost) {
  for (const char* url : {"https://user:pw@Example.TEST:443/a/./b/../c?x=1#frag", "https://a.test/?b=2&a=1&a=0",
                          "https://a.test/x?mode=edit_form&Action=View&page=3", "https://a.test/x?do=view&cmd=Modify",
                          "https://a.test/item/123/?utm_source=x&customer_id=5&q=%FF+x",
                          "https://A.test/u/0F8FAD5B-D9CB-469F-A165-70867728950E?token=abc&sid=1",
                          "ftp://a.test/", "nonsense"}) {
    // For each URL, canonical_route must give the same url, route and host as the three calls made
    // separately, and nullopt exactly when canonicalize does.
    const auto both = canonical_route(url, ignore_default(), sensitive_default());
    const auto canonical = canonicalize(url, ignore_default());
    ASSERT_EQ(both.has_value(), canonical.has_value()) << url;
    if (!both) continue;
    EXPECT_EQ(both->url, *canonical) << url;
    const auto route = classify(*canonical, sensitive_default());
    ASSERT_TRUE(route) << url;
    EXPECT_EQ(both->route.route_template, route->route_template) << url;
    EXPECT_EQ(both->route.kind, route->kind) << url;
    EXPECT_EQ(both->host, host_of(*canonical)) << url;
  }
}

TEST(CrawlRules, RouteKindNamesAndJson) {
  // Names round-trip in lowercase; parsing is case-sensitive, so Detail is refused.
  for (const char* name : {"list", "filter", "pagination", "detail", "edit"}) {
    const auto kind = parse_route_kind(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(name_of(*kind), name);
  }
  EXPECT_EQ(parse_route_kind("Detail"), std::nullopt);
  domain::record::Context context;
  // Accepts a plain string or a one-key object whose value is null here.
  EXPECT_EQ(read_route_kind(json("edit"), context), RouteKind::Edit);
  EXPECT_EQ(read_route_kind(json::parse(R"({"pagination":null})"), context), RouteKind::Pagination);
  EXPECT_EQ(read_route_kind(json("List"), context).error(),
            "unknown variant `List`, expected one of `list`, `filter`, `pagination`, `detail`, `edit`");
}

// Builds a Classification from a template and a kind.
Classification route(std::string route_template, RouteKind kind) { return {std::move(route_template), kind}; }

TEST(CrawlBudget, RefusesInOrderAndCountsOnlyAdmissions) {
  // max_pages 3 admits three routes. The fourth is refused and leaves the state unchanged.
  Budget budget;
  budget.max_pages = 3;
  BudgetState state;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.reserve(state, route("t" + std::to_string(i), RouteKind::List)), std::nullopt);
  const BudgetState full = state;
  EXPECT_EQ(budget.reserve(state, route("t9", RouteKind::List)), "max_pages");
  EXPECT_EQ(state, full);

  // Trace: two Filter routes on a fill template a's limit of 2. The Edit on a is refused by the
  // template limit before its kind limit of 0 is consulted. b's Edit then hits edit_budget. c
  // takes the one Detail slot, and d is refused. Refusals add nothing, so 3 are accepted.
  Budget per_template;
  per_template.per_template = 2;
  per_template.per_kind[RouteKind::Edit] = 0;
  per_template.per_kind[RouteKind::Detail] = 1;
  BudgetState counts;
  EXPECT_EQ(per_template.reserve(counts, route("a", RouteKind::Filter)), std::nullopt);
  EXPECT_EQ(per_template.reserve(counts, route("a", RouteKind::Filter)), std::nullopt);
  EXPECT_EQ(per_template.reserve(counts, route("a", RouteKind::Edit)), "route_template_budget");
  EXPECT_EQ(per_template.reserve(counts, route("b", RouteKind::Edit)), "edit_budget");
  EXPECT_EQ(per_template.reserve(counts, route("c", RouteKind::Detail)), std::nullopt);
  EXPECT_EQ(per_template.reserve(counts, route("d", RouteKind::Detail)), "detail_budget");
  EXPECT_EQ(counts.accepted, 3u);
  EXPECT_EQ(counts.templates, (std::map<std::string, std::uint32_t>{{"a", 2}, {"c", 1}}));
  EXPECT_EQ(counts.kinds, (std::map<std::string, std::uint32_t>{{"detail", 1}, {"filter", 2}}));

  // A default Budget sets no limits, so 100 routes on one template are all admitted.
  Budget unlimited;
  BudgetState many;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(unlimited.reserve(many, route("same", RouteKind::Edit)), std::nullopt);
  EXPECT_EQ(many.templates.at("same"), 100u);
}

TEST(CrawlBudget, FromConfigAndTheStateJsonForm) {
  // Budget::from reads maxPages, discovery.perTemplate and discovery.perKind, whose keys are kind
  // names.
  auto config = read_crawl_config(json::parse(
      R"({"startUrls":["https://a.test/"],"maxPages":9,"discovery":{"perTemplate":4,"perKind":{"edit":0,"list":5}}})"));
  ASSERT_TRUE(config);
  const Budget budget = Budget::from(*config);
  EXPECT_EQ(budget.max_pages, 9u);
  EXPECT_EQ(budget.per_template, 4u);
  EXPECT_EQ(budget.per_kind, (std::map<RouteKind, std::uint32_t>{{RouteKind::List, 5}, {RouteKind::Edit, 0}}));

  BudgetState state;
  state.accepted = 3;
  state.templates = {{"b.test/?", 1}, {"a.test/\"q\"?", 2}};
  state.kinds = {{"list", 3}};
  std::string text;
  // The maps write keys in sorted order, and the quotes in a template are escaped.
  state.append_json(text);
  EXPECT_EQ(text, R"({"accepted":3,"templates":{"a.test/\"q\"?":2,"b.test/?":1},"kinds":{"list":3}})");

  domain::record::Context context;
  EXPECT_EQ(read_budget_state(json::parse(text), context), state);
  // Reading accepts this object form or a three-element array. Unknown fields are ignored, a
  // missing kinds field is an error and other array lengths are refused.
  EXPECT_EQ(read_budget_state(json::parse(R"([3,{"a.test/\"q\"?":2,"b.test/?":1},{"list":3}])"), context), state);
  EXPECT_EQ(read_budget_state(json::parse(R"({"accepted":3,"templates":{},"kinds":{},"later":1})"), context)->accepted,
            3u);
  EXPECT_EQ(read_budget_state(json::parse(R"({"accepted":3,"templates":{}})"), context).error(),
            "missing field `kinds`");
  EXPECT_EQ(read_budget_state(json::parse(R"([3,{}])"), context).error(),
            "invalid length 2, expected struct BudgetState with 3 elements");
}

}  // namespace
}  // namespace tovrin_mcp::crawl::rules
