#include "crawl/page.hpp"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tovrin_mcp::crawl::engine {
namespace {

using nlohmann::json;

TEST(CrawlPage, TruncateCutsAtACharacterStart) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string want;
  };
  const std::array cases{
      Case{"a\xC3\xA9", 2, "a"},         // byte 2 is inside é: back to byte 1
      Case{"a\xC3\xA9", 3, "a\xC3\xA9"},  // fits
      Case{"a\xC3\xA9", 0, "a\xC3\xA9"},  // 0: no cap
      Case{"\xC3\xA9z", 1, ""},          // no character starts before byte 1
      Case{"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      Case{"abcdef", 3, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(CrawlPage, WhatCountsAsAPage) {
  EXPECT_TRUE(is_html(std::nullopt));
  EXPECT_TRUE(is_html("text/html; charset=utf-8"));
  EXPECT_TRUE(is_html("application/xhtml+xml"));
  EXPECT_TRUE(is_html("application/xml"));
  EXPECT_FALSE(is_html("application/json"));
  EXPECT_FALSE(is_html("TEXT/HTML"));  // the test is case-sensitive
  EXPECT_FALSE(is_html(""));
}

TEST(CrawlPage, ScriptSlicesStayWithinAThirdOfTheBodyLimit) {
  EXPECT_EQ(slice_units(0, 3000), 1000u);
  EXPECT_EQ(slice_units(10, 3000), 10u);
  EXPECT_EQ(slice_units(1000, 3000), 1000u);
  EXPECT_EQ(slice_units(1001, 3000), 1000u);
}

TEST(CrawlPage, SitemapsGiveTheirLocationsInOrderWithAmpersandsRead) {
  const Sitemap pages = read_sitemap(
      "<urlset><url><loc>\n  https://a.test/x?a&amp;b=1  </loc></url>"
      "<URL><LOC>https://a.test/y</LOC></URL><loc></loc><loc>https://a.test/z&amp;amp;</loc></urlset>");
  EXPECT_FALSE(pages.index);
  EXPECT_EQ(pages.locs, (std::vector<std::string>{"https://a.test/x?a&b=1", "https://a.test/y", "",
                                                  "https://a.test/z&amp;"}));
  const Sitemap index = read_sitemap("<sitemapindex><sitemap><loc>https://a.test/s1.xml</loc></sitemap>"
                                     "<sitemap><loc>https://a.test/s2.xml</loc></sitemap></sitemapindex>");
  EXPECT_TRUE(index.index);
  EXPECT_EQ(index.locs.size(), 2u);
  EXPECT_FALSE(read_sitemap("<SITEMAPINDEX>").index);  // the marker is case-sensitive
}

TEST(CrawlPage, TheFinishReasonIsTheFirstInTabOrder) {
  using Reasons = std::vector<std::optional<std::string>>;
  EXPECT_EQ(finish_reason(Reasons{}), "finished");
  EXPECT_EQ(finish_reason(Reasons{std::nullopt, std::nullopt}), "finished");
  // Tab 0 ran out of work, tab 1 saw the stop.
  EXPECT_EQ(finish_reason(Reasons{std::nullopt, "stopped"}), "stopped");
  EXPECT_EQ(finish_reason(Reasons{"max_duration", "browser_lost"}), "max_duration");
}

TEST(CrawlPage, ScriptsTakeTheirValuesAsJsonLiterals) {
  const std::string selector = R"(input[name="a'b"]</script>)";
  const std::string links = links_script(selector, false);
  EXPECT_NE(links.find(R"(const restrict = "input[name=\"a'b\"]</script>";)"), std::string::npos);
  EXPECT_NE(links.find("const followGetForms = false;"), std::string::npos);
  EXPECT_NE(links_script(std::nullopt, true).find("const restrict = null;"), std::string::npos);

  const std::string fill = login_fill_script(json({{"#user", "a\"b"}, {"#pass", "x\\y"}}));
  EXPECT_NE(fill.find(R"(const fields = {"#pass":"x\\y","#user":"a\"b"};)"), std::string::npos);
  EXPECT_NE(login_submit_script(std::nullopt, "#user").find("const submit = null;\n  const first = \"#user\";"),
            std::string::npos);
  EXPECT_NE(login_submit_script("button[type=submit]", "").find(R"(const submit = "button[type=submit]";)"),
            std::string::npos);
  EXPECT_EQ(login_check_script("#welcome", "#user"), R"(!!document.querySelector("#welcome"))");
  EXPECT_EQ(login_check_script(std::nullopt, "#user"), R"(!document.querySelector("#user"))");
  EXPECT_EQ(extract_script("return 1;"), "(async () => {\nreturn 1;\n})()");
}

}  // namespace
}  // namespace tovrin_mcp::crawl::engine
