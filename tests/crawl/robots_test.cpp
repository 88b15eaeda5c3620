/*
 * Checks Robots::parse and Robots::allowed, along with decode_percent. Robots::parse chooses the
 * robots.txt group for a user-agent token and keeps its rules and crawl delay, plus the sitemaps
 * from the whole file. Robots::allowed decides a path by the longest matching rule, with *
 * wildcards and $ end anchors. decode_percent decodes only unreserved escapes, so rules and paths
 * are compared in one form.
 */
#include "crawl/robots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin_mcp::crawl {
namespace {

// A path and whether allowed must return true for it.
struct PathCase {
  std::string path;
  bool allowed;
};

void expect_paths(const Robots& robots, const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) EXPECT_EQ(robots.allowed(c.path), c.allowed) << c.path;
}

TEST(CrawlRobots, ChoosesTheGroupOfTheLongestAgentNameInTheToken) {
  const std::string text =
      "# comment\r\n"
      "User-agent: *\r\n"
      "Disallow: /private  # trailing comment\r\n"
      "\r\n"
      "User-agent: TovrinCrawler\n"
      "Disallow: /only-for-us\n";
  // OtherBot matches no named group and falls back to *. CRLF endings and trailing comments are
  // stripped, and rules match as prefixes.
  const Robots star = Robots::parse(text, "OtherBot/1.0");
  expect_paths(star, {{"/private", false}, {"/private/x", false}, {"/public", true}, {"/only-for-us", true}});

  // A matching named group replaces the * group entirely, so /private becomes allowed.
  const Robots ours = Robots::parse(text, "TovrinCrawler");
  EXPECT_EQ(ours.rules, (std::vector<RobotsRule>{{false, "/only-for-us"}}));
  expect_paths(ours, {{"/private", true}, {"/only-for-us", false}});

  // The longest name found inside the token wins; the last of equal ones.
  const Robots longest = Robots::parse(
      "User-agent: tovrin\nDisallow: /a\n"
      "User-agent: tovrincrawler\nDisallow: /b\n"
      "User-agent: crawlerx\nDisallow: /c\n"
      "User-agent: TOVRINCRAWLER\nDisallow: /d\n",
      "mozilla tovrincrawler/2");
  // Both tovrincrawler groups match the token without case, and their rules combine in file order.
  // tovrin is shorter, and crawlerx does not occur in the token.
  EXPECT_EQ(longest.rules, (std::vector<RobotsRule>{{false, "/b"}, {false, "/d"}}));

  // With no matching group and no * group there are no rules, and every path is allowed.
  const Robots none = Robots::parse("User-agent: somebot\nDisallow: /\n", "TovrinCrawler");
  EXPECT_TRUE(none.rules.empty());
  EXPECT_TRUE(none.allowed("/anything"));
}

TEST(CrawlRobots, GroupsDelaysAndSitemaps) {
  // An Allow before any User-agent is ignored, while Sitemap lines count wherever they appear and
  // empty ones are skipped. An empty Disallow adds no rule, and the two b groups combine their
  // rules. The delay comes out 2.5, not the 9 of the second b group.
  const Robots robots = Robots::parse(
      "Allow: /ignored-before-any-agent\n"
      "Sitemap: https://a.test/s1.xml\n"
      "User-agent: a\n"
      "Sitemap: https://a.test/s2.xml\n"
      "User-agent: b\n"
      "Disallow:\n"
      "Disallow: /shared\n"
      "Crawl-delay: 2.5\n"
      "User-agent: c\n"
      "Crawl-delay: 7\n"
      "Allow: /c\n"
      "User-agent: b\n"
      "Crawl-delay: 9\n"
      "Disallow: /second\n"
      "No colon here\n"
      "Sitemap:\n",
      "b");
  EXPECT_EQ(robots.rules, (std::vector<RobotsRule>{{false, "/shared"}, {false, "/second"}}));
  EXPECT_EQ(robots.crawl_delay, 2.5);
  EXPECT_EQ(robots.sitemaps, (std::vector<std::string>{"https://a.test/s1.xml", "https://a.test/s2.xml"}));
  // "a" and "b" share the group above their rules.
  EXPECT_EQ(Robots::parse("User-agent: a\nUser-agent: b\nDisallow: /x\n", "a").rules.size(), 1u);

  // Negative, non-numeric, infinite, NaN, overflowing and empty delays all give no delay.
  for (const char* delay : {"-1", "soon", "inf", "nan", "1e999", ""}) {
    EXPECT_EQ(Robots::parse("User-agent: *\nCrawl-delay: " + std::string(delay) + "\n", "x").crawl_delay,
              std::nullopt)
        << delay;
  }
  // A later bad delay in the same group clears the earlier valid one.
  EXPECT_EQ(Robots::parse("User-agent: *\nCrawl-delay: 3\nCrawl-delay: bad\n", "x").crawl_delay, std::nullopt);
  // The key matches without case even with a space before the colon, and a leading plus is
  // accepted.
  EXPECT_EQ(Robots::parse("User-agent: *\nCRAWL-DELAY : +0.5\n", "x").crawl_delay, 0.5);
}

TEST(CrawlRobots, LongestMatchWildcardsAnchorsAndEscapes) {
  // Puts the given rules under a * group, so any agent picks them.
  const auto robots = [](std::string rules) { return Robots::parse("User-agent: *\n" + rules, "bot"); };
  // /p is longer than /, so it decides /page.
  expect_paths(robots("Allow: /p\nDisallow: /\n"), {{"/page", true}, {"/other", false}});
  // When an allow and a disallow match with equal length, allow wins.
  expect_paths(robots("Disallow: /a\nAllow: /a\n"), {{"/a", true}});
  expect_paths(robots("Allow:\nDisallow: /x\n"), {{"/x", false}, {"/y", true}});
  // $ anchors the end, so a query after .pdf escapes the rule.
  expect_paths(robots("Disallow: /*.pdf$\n"),
               {{"/docs/file.pdf", false}, {"/docs/file.pdf?x=1", true}, {"/file.pdfx", true}});
  expect_paths(robots("Disallow: /x*y\n"), {{"/x1y2", false}, {"/xy", false}, {"/x1", true}});
  // A * may match empty text, so /abc matches /a*b*c$.
  expect_paths(robots("Disallow: /a*b*c$\n"), {{"/a-b-c", false}, {"/abc", false}, {"/a-b", true}, {"/a-bc-", true}});
  // An anchored last piece may not reuse text a piece before it matched.
  expect_paths(robots("Disallow: /ab*b$\n"), {{"/ab", true}, {"/abb", false}});
  expect_paths(robots("Disallow: /exact$\n"), {{"/exact", false}, {"/exact/", true}});
  // %7E is decoded on both sides, so ~ and the lowercase escape both match.
  expect_paths(robots("Disallow: /%7Euser\n"), {{"/~user/x", false}, {"/%7euser", false}});
  // %2F stays encoded and does not match a real slash. Its hex case then matters, so %2f does not
  // match.
  expect_paths(robots("Disallow: /a%2Fb\n"), {{"/a/b", true}, {"/a%2Fb", false}, {"/a%2fb", true}});
  // Both rules match /x; allow wins the tie.
  expect_paths(robots("Disallow: /*\nAllow: /*$\n"), {{"/x", true}});
  expect_paths(robots("Disallow: /CaseSensitive\n"), {{"/casesensitive", true}, {"/CaseSensitive", false}});
}

TEST(CrawlRobots, DecodePercentKeepsAllButUnreservedEscapes) {
  // Unreserved escapes (~, letters, ., _, -) decode, %2F and %20 stay, and a lone trailing % is
  // kept.
  EXPECT_EQ(decode_percent("%7E%7e%41%2F%20%2e%5F%2D%"), "~~A%2F%20._-%");
  EXPECT_EQ(decode_percent("%4"), "%4");
  // A non-hex escape is kept as written. In %%41 the first % is kept and %41 decodes.
  EXPECT_EQ(decode_percent("%G1%%41"), "%G1%A");
}

}  // namespace
}  // namespace tovrin_mcp::crawl
