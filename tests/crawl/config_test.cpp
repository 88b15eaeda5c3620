/*
 * Exercises the crawl configuration reader, writer, validator and digest through JSON text.
 * Reading turns an object, or a positional array, into a CrawlConfig or a fixed error text.
 * to_json writes every key in declared order. validate checks fields in a set order and rewrites
 * allowedDomains in place. The digest helper validates first, so the hash is taken over the
 * normalised config, and settings a resumed crawl may change are left out of it.
 */
#include "crawl/config.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tovrin_mcp::crawl {
namespace {

using nlohmann::json;

// Returns the reader's error text, or '(read)' when reading succeeds, so any case that expects an
// error fails visibly if the input is accepted.
std::string read_error(std::string_view text) {
  const auto read = read_crawl_config(json::parse(text));
  return read ? std::string("(read)") : read.error();
}

// Reads text that must be accepted. On failure it records the reader's error against the input and
// returns a default CrawlConfig, so the calling test can go on and report further mismatches.
CrawlConfig read_ok(std::string_view text) {
  auto read = read_crawl_config(json::parse(text));
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error());
  return read ? std::move(*read) : CrawlConfig{};
}

// The expected-key list quoted by the unknown-field error, in the same order as the positional
// array form and as the key order to_json writes.
constexpr std::string_view kAllKeys =
    "one of `name`, `startUrls`, `allowedDomains`, `outputDir`, `resume`, `overwrite`, `maxPages`, `maxDepth`, "
    "`maxDurationMs`, `concurrency`, `perDomainConcurrency`, `delayMs`, `randomizeDelay`, `obeyRobots`, "
    "`sitemaps`, `userAgent`, `robotsAgent`, `pageTimeoutMs`, `retry`, `waitUntil`, `settleMs`, `policy`, "
    "`discovery`, `output`, `redact`, `login`, `extract`, `viewport`, `debug`, `recycleTabsAfter`";

TEST(CrawlConfigReader, RefusesWithTheReadersTexts) {
  // Every field in order, then one element more.
  const std::string thirty_one =
      R"([null,["https://a.test/"],[],null,false,false,0,0,0,1,1,0,true,false,false,null,null,20000,{},"load",0,)"
      R"({},{},{},{},null,null,null,false,500,"extra"])";
  // Each case expects the reader's exact text. Floats are refused for integer fields even when
  // they are whole (5.0, and 1e3 shown as 1000.0). An integer too large for u64 arrives as a
  // double, so it is reported as floating point with its rounded value. A positional array longer
  // than the 30 fields fails on the 31st element.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "missing field `startUrls`"},
      {R"({"startUrls":[],"maxpages":1})", "unknown field `maxpages`, expected " + std::string(kAllKeys)},
      {R"({"startUrls":[],"concurrency":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"startUrls":[],"concurrency":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"startUrls":[],"concurrency":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"startUrls":[],"concurrency":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"startUrls":[],"concurrency":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"startUrls":[],"maxPages":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"startUrls":[],"resume":null})", "invalid type: null, expected a boolean"},
      {R"({"startUrls":null})", "invalid type: null, expected a sequence"},
      {R"({"startUrls":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"startUrls":"https://a.test/"})", R"(invalid type: string "https://a.test/", expected a sequence)"},
      {R"("x\"y")", R"(invalid type: string "x\"y", expected struct CrawlConfig)"},
      {R"({"startUrls":[],"retry":true})", "invalid type: boolean `true`, expected struct RetryConfig"},
      {R"({"startUrls":[],"retry":{"httpCodes":[70000]}})", "invalid value: integer `70000`, expected u16"},
      {R"({"startUrls":[],"discovery":{"perKind":{"list":2.5}}})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"startUrls":[],"discovery":{"perKind":[]}})", "invalid type: sequence, expected a map"},
      {R"({"startUrls":[],"waitUntil":"networkIdle"})",
       "unknown variant `networkIdle`, expected one of `load`, `domcontentloaded`, `networkidle`"},
      {R"({"startUrls":[],"output":{"html":"raw"}})",
       "unknown variant `raw`, expected one of `source`, `rendered`, `none`"},
      {R"({"startUrls":[],"waitUntil":{}})", "invalid value: map, expected map with a single key"},
      {R"({"startUrls":[],"waitUntil":{"load":null,"networkidle":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"startUrls":[],"waitUntil":{"load":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"startUrls":[],"waitUntil":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"startUrls":[],"login":{"url":"u","fields":{"#p":{"name":"X"}}}})",
       "data did not match any variant of untagged enum FieldValue"},
      {R"({"startUrls":[],"login":{"url":"u","fields":{"#p":{"env":5}}}})",
       "data did not match any variant of untagged enum FieldValue"},
      {R"({"startUrls":[],"login":{"url":"u","fields":{"#p":["USER"]}}})",
       "data did not match any variant of untagged enum FieldValue"},
      {R"({"startUrls":[],"login":{"url":"u","fields":{"#p":null}}})",
       "data did not match any variant of untagged enum FieldValue"},
      {R"({"startUrls":[],"login":{"url":"u"}})", "missing field `fields`"},
      {R"({"startUrls":[],"login":[]})", "invalid length 0, expected struct LoginConfig with 4 elements"},
      {R"({"startUrls":[],"viewport":{"width":1}})", "missing field `height`"},
      {R"({"startUrls":[],"viewport":{"width":1,"depth":2}})", "unknown field `depth`, expected `width` or `height`"},
      {R"({"startUrls":[],"viewport":[5]})", "invalid length 1, expected struct Viewport with 2 elements"},
      {R"([])", "invalid length 1, expected struct CrawlConfig with 30 elements"},
      {R"(["name"])", "invalid length 1, expected struct CrawlConfig with 30 elements"},
      {R"([null,[],[],null,"yes"])", R"(invalid type: string "yes", expected a boolean)"},
      {thirty_one, "invalid length 31, expected fewer elements in array"},
      // Members are read in byte order of their keys; the first fault wins,
      // and a missing key counts only after every member was read.
      {R"({"startUrls":[],"delayMs":-1,"concurrency":-2})", "invalid value: integer `-2`, expected u32"},
      {R"({"delayMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"startUrls":[],"retry":{"times":-1},"policy":{"allow":[1]}})",
       "invalid type: integer `1`, expected a string"},
  };
  // The input is printed after a mismatch so the failing case can be told apart in the list.
  for (const auto& [input, expected] : cases) EXPECT_EQ(read_error(input), expected) << input;
}

// Only startUrls is required. The checks below pin each non-zero default, so changing a default in
// the reader also changes the expected output in the writer test.
TEST(CrawlConfigReader, OnlyStartUrlsGivesTheDefaults) {
  const CrawlConfig config = read_ok(R"({"startUrls":["https://a.test/"]})");
  EXPECT_EQ(config.start_urls, std::vector<std::string>{"https://a.test/"});
  EXPECT_FALSE(config.name || config.output_dir || config.user_agent || config.robots_agent || config.login ||
               config.extract || config.viewport);
  EXPECT_TRUE(config.randomize_delay);
  EXPECT_FALSE(config.obey_robots);
  EXPECT_EQ(config.concurrency, 1u);
  EXPECT_EQ(config.per_domain_concurrency, 1u);
  EXPECT_EQ(config.page_timeout_ms, 20000u);
  EXPECT_EQ(config.recycle_tabs_after, 500u);
  EXPECT_EQ(config.wait_until, WaitUntil::Load);
  EXPECT_EQ(config.retry.times, 2u);
  EXPECT_EQ(config.retry.backoff_ms, 1000u);
  // The default retry codes keep this exact order, which is not sorted order, and the writer emits
  // them the same way.
  EXPECT_EQ(config.retry.http_codes, (std::vector<std::uint16_t>{500, 502, 503, 504, 522, 524, 408, 429}));
  EXPECT_EQ(config.policy.methods, (std::vector<std::string>{"GET", "HEAD", "OPTIONS"}));
  EXPECT_FALSE(config.policy.document_extensions || config.policy.preset);
  EXPECT_TRUE(config.discovery.follow_links && config.discovery.follow_get_forms);
  EXPECT_FALSE(config.discovery.ignore_params || config.redact.sensitive_params);
  EXPECT_TRUE(config.output.text && config.output.headers);
  EXPECT_EQ(config.output.html, HtmlMode::Source);
  EXPECT_EQ(config.output.screenshot, ScreenshotMode::None);
}

TEST(CrawlConfigReader, ReadsNullsVariantsFieldValuesAndTheArrayForm) {
  // A null leaves an optional field unset. An empty retry object still fills every retry default.
  // waitUntil may also be a single-key map whose value is null.
  const CrawlConfig nulls = read_ok(
      R"({"startUrls":[],"name":null,"login":null,"viewport":null,"extract":null,"retry":{},
          "waitUntil":{"networkidle":null},"output":{"screenshot":"full"}})");
  EXPECT_FALSE(nulls.name || nulls.login || nulls.viewport || nulls.extract);
  EXPECT_EQ(nulls.wait_until, WaitUntil::NetworkIdle);
  EXPECT_EQ(nulls.output.screenshot, ScreenshotMode::Full);
  EXPECT_EQ(nulls.retry.times, 2u);
  EXPECT_EQ(nulls.retry.http_codes.size(), 8u);

  // A login field value is either a plain string, read as Literal, or an object with a string env,
  // read as Env. Extra keys such as note are dropped, while other shapes are refused, as the
  // reader test shows.
  const CrawlConfig login = read_ok(
      R"({"startUrls":["https://a.test/"],"login":{"url":"https://a.test/login",
          "fields":{"#user":"me","#pass":{"env":"USER_PASS","note":"ignored"}}}})");
  ASSERT_TRUE(login.login);
  EXPECT_EQ(login.login->fields.at("#user"), (FieldValue{FieldValue::Kind::Literal, "me"}));
  EXPECT_EQ(login.login->fields.at("#pass"), (FieldValue{FieldValue::Kind::Env, "USER_PASS"}));

  // The positional array form may stop early. Missing trailing members take their defaults, so it
  // writes the same JSON as the equivalent object.
  const CrawlConfig array = read_ok(R"(["crawl-a",["https://a.test/"]])");
  EXPECT_EQ(array.name, "crawl-a");
  EXPECT_EQ(array.start_urls, std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(array.concurrency, 1u);
  EXPECT_EQ(array.to_json(), read_ok(R"({"name":"crawl-a","startUrls":["https://a.test/"]})").to_json());

  // Viewport also reads as a [width, height] pair.
  const CrawlConfig viewport = read_ok(R"({"startUrls":[],"viewport":[1280,720]})");
  ASSERT_TRUE(viewport.viewport);
  EXPECT_EQ(viewport.viewport->height, 720u);
}

TEST(CrawlConfigWriter, WritesEveryKeyInDeclaredOrderWithTheStringEscapes) {
  CrawlConfig config = read_ok(R"({"startUrls":["https://a.test/"]})");
  // The default config written in full: unset optional fields appear as null, and no key is
  // omitted.
  EXPECT_EQ(config.to_json(),
            R"({"name":null,"startUrls":["https://a.test/"],"allowedDomains":[],"outputDir":null,"resume":false,)"
            R"("overwrite":false,"maxPages":0,"maxDepth":0,"maxDurationMs":0,"concurrency":1,)"
            R"("perDomainConcurrency":1,"delayMs":0,"randomizeDelay":true,"obeyRobots":false,"sitemaps":false,)"
            R"("userAgent":null,"robotsAgent":null,"pageTimeoutMs":20000,)"
            R"("retry":{"times":2,"httpCodes":[500,502,503,504,522,524,408,429],"backoffMs":1000},)"
            R"("waitUntil":"load","settleMs":0,)"
            R"("policy":{"allow":[],"deny":[],"denyRequests":[],"preset":null,"methods":["GET","HEAD","OPTIONS"],)"
            R"("blockResourceTypes":[],"dangerousTerms":[],"documentExtensions":null},)"
            R"("discovery":{"followLinks":true,"followGetForms":true,"restrictCss":null,"ignoreParams":null,)"
            R"("perTemplate":0,"perKind":{}},)"
            R"("output":{"html":"source","text":true,"headers":true,"screenshot":"none","maxTextBytes":0,)"
            R"("maxHtmlBytes":0},)"
            R"("redact":{"secrets":[],"secretEnv":[],"sensitiveParams":null,"stripQueryInHtml":false},)"
            R"("login":null,"extract":null,"viewport":null,"debug":false,"recycleTabsAfter":500})");

  // Quotes, backslashes and control characters come back escaped, while '/' and non-ASCII text
  // stay literal. The keys of perKind and of the login fields are written sorted, and login gains
  // a null submit and a null successSelector.
  config = read_ok(
      R"({"startUrls":[],"extract":"q\"b\\s\b\t\n\f\r\u0001/\u00e9","discovery":{"perKind":{"list":1,"edit":0}},
          "viewport":{"width":3,"height":4},"login":{"url":"u","fields":{"#b":{"env":"B"},"#a":"x"}}})");
  const std::string text = config.to_json();
  EXPECT_NE(text.find(R"("extract":"q\"b\\s\b\t\n\f\r\u0001/)"
                      "\xC3\xA9\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("perKind":{"edit":0,"list":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("login":{"url":"u","fields":{"#a":"x","#b":{"env":"B"}},"submit":null,)"
                      R"("successSelector":null},"extract")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("viewport":{"width":3,"height":4},"debug")"), std::string::npos) << text;
  // Reading the written text and writing it again gives the same JSON value, so the writer's
  // output is always readable by the reader.
  EXPECT_EQ(json::parse(text), json::parse(read_ok(text).to_json()));
}

// Returns the first validation error, or an empty string when validate succeeds.
std::string validate_error(std::string_view text) {
  CrawlConfig config = read_ok(text);
  const auto valid = config.validate();
  return valid ? std::string() : valid.error();
}

TEST(CrawlConfigValidate, ChecksInOrderWithFixedTexts) {
  // The text names 1 to 64 letters, digits, '.', '_' or '-'. The cases also refuse a leading '.',
  // and do not count U+00E9 as a letter.
  const std::string name_error = "name must be 1-64 letters, digits, '.', '_' or '-'";
  // validate stops at the first failed check, in a fixed order. Start URLs come first, so an empty
  // list is reported even with concurrency 0, and concurrency is checked before pageTimeoutMs. The
  // first non-http(s) URL in list order is named, and the scheme check ignores case. Bounds are
  // inclusive. The pattern budget counts bytes across all three lists: 524288 + 524287 + 1 is
  // exactly 1048576 and passes, while 524288 + 524288 + 1 fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"startUrls":[],"concurrency":0})", "crawl needs at least one start URL"},
      {R"({"startUrls":["https://a.test/","ftp://b.test/","::bad"]})", "start URL must be http(s): ftp://b.test/"},
      {R"({"startUrls":["::bad"]})", "start URL must be http(s): ::bad"},
      {R"({"startUrls":["HTTPS://A.test/"]})", ""},
      {R"({"startUrls":["https://a.test/"],"name":"a.b_c-9"})", ""},
      {R"({"startUrls":["https://a.test/"],"name":"x"})", ""},
      {R"({"startUrls":["https://a.test/"],"name":""})", name_error},
      {R"({"startUrls":["https://a.test/"],"name":".hidden"})", name_error},
      {R"({"startUrls":["https://a.test/"],"name":"a b"})", name_error},
      {R"({"startUrls":["https://a.test/"],"name":"a/b"})", name_error},
      {R"({"startUrls":["https://a.test/"],"name":")" + std::string(65, 'a') + R"("})", name_error},
      {R"({"startUrls":["https://a.test/"],"name":")" + std::string(64, 'a') + R"("})", ""},
      {R"({"startUrls":["https://a.test/"],"name":"caf\u00e9"})", name_error},
      {R"({"startUrls":["https://a.test/"],"concurrency":32})", ""},
      {R"({"startUrls":["https://a.test/"],"concurrency":33})", "concurrency must be 1..32"},
      {R"({"startUrls":["https://a.test/"],"concurrency":0,"pageTimeoutMs":10})", "concurrency must be 1..32"},
      {R"({"startUrls":["https://a.test/"],"perDomainConcurrency":0})", "perDomainConcurrency must be at least 1"},
      {R"({"startUrls":["https://a.test/"],"pageTimeoutMs":1000})", ""},
      {R"({"startUrls":["https://a.test/"],"pageTimeoutMs":25000})", ""},
      {R"({"startUrls":["https://a.test/"],"pageTimeoutMs":999})", "pageTimeoutMs must be 1000..25000"},
      {R"({"startUrls":["https://a.test/"],"pageTimeoutMs":25001})", "pageTimeoutMs must be 1000..25000"},
      {R"({"startUrls":["https://a.test/"],"retry":{"times":10}})", ""},
      {R"({"startUrls":["https://a.test/"],"retry":{"times":11}})", "retry.times must be 0..10"},
      {R"({"startUrls":["https://a.test/"],"policy":{"preset":"readonly"}})", "policy.preset must be 'readOnly'"},
      {R"({"startUrls":["https://a.test/"],"policy":{"preset":"readOnly"}})", ""},
      {R"({"startUrls":["https://a.test/"],"discovery":{"perKind":{"detail":1,"Detail":2}}})",
       "unknown route kind in perKind: Detail"},
      {R"({"startUrls":["https://a.test/"],"discovery":{"perKind":{"list":1,"edit":0}}})", ""},
      // The pattern lists' text together: 1 MiB, then a byte more.
      {R"({"startUrls":["https://a.test/"],"policy":{"allow":[")" + std::string(1 << 19, 'a') + R"("],"deny":[")" +
           std::string((1 << 19) - 1, 'b') + R"("],"denyRequests":["c"]}})",
       ""},
      {R"({"startUrls":["https://a.test/"],"policy":{"allow":[")" + std::string(1 << 19, 'a') + R"("],"deny":[")" +
           std::string(1 << 19, 'b') + R"("],"denyRequests":["c"]}})",
       "policy.allow, policy.deny and policy.denyRequests hold 1048577 bytes of patterns; together they may hold at "
       "most 1048576"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(validate_error(input), expected) << input;
}

// validate rewrites allowedDomains in place. It trims surrounding whitespace, including U+3000 and
// U+00A0, and dots, then lowercases. An all-dot entry becomes an empty string, and duplicates stay
// where they were.
TEST(CrawlConfigValidate, NormalisesAllowedDomains) {
  CrawlConfig given = read_ok(
      R"({"startUrls":["https://a.test/"],"allowedDomains":[" .Site.TEST ","..","\u3000x.Test\u00a0","b.test","b.test"]})");
  ASSERT_TRUE(given.validate());
  EXPECT_EQ(given.allowed_domains, (std::vector<std::string>{"site.test", "", "x.test", "b.test", "b.test"}));

  // With no allowedDomains given, they come from the hosts of the start URLs and the login URL,
  // lowercased, without the port and deduplicated. Here b.test, A.test:8080 and the login's a.test
  // give a.test then b.test.
  CrawlConfig derived = read_ok(
      R"({"startUrls":["https://b.test/x","http://A.test:8080/","https://b.test/y"],
          "login":{"url":"https://a.test/login","fields":{}}})");
  ASSERT_TRUE(derived.validate());
  EXPECT_EQ(derived.allowed_domains, (std::vector<std::string>{"a.test", "b.test"}));
}

// Validates before hashing, so the digest sees the normalised allowedDomains.
std::string digest_of(std::string_view text) {
  CrawlConfig config = read_ok(text);
  EXPECT_TRUE(config.validate()) << text;
  return config.digest();
}

TEST(CrawlConfigDigest, CoversTheSettingsAResumedCrawlMustShare) {
  // The digest is 24 lowercase hex characters.
  const std::string base = digest_of(R"({"startUrls":["https://a.test/"]})");
  EXPECT_EQ(base.size(), 24u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Free to change between a crawl and its resumption.
  for (const char* free : {R"({"startUrls":["https://a.test/"],"maxPages":7})",
                           R"({"startUrls":["https://a.test/"],"maxDurationMs":9})",
                           R"({"startUrls":["https://a.test/"],"resume":true})",
                           R"({"startUrls":["https://a.test/"],"overwrite":true})",
                           R"({"startUrls":["https://a.test/"],"debug":true})",
                           R"({"startUrls":["https://a.test/"],"allowedDomains":["a.test"]})",
                           R"({"startUrls":["https://a.test/"],"allowedDomains":[" .A.test"]})"}) {
    // maxPages, maxDurationMs, resume, overwrite and debug do not reach the digest. allowedDomains
    // counts only after normalising, so ' .A.test' matches the a.test derived from the start URL.
    EXPECT_EQ(digest_of(free), base) << free;
  }
  // Anything else changes it.
  for (const char* bound : {R"({"startUrls":["https://a.test/"],"delayMs":1})",
                            R"({"startUrls":["https://a.test/"],"name":"a"})",
                            R"({"startUrls":["https://a.test/"],"allowedDomains":["b.test"]})",
                            R"({"startUrls":["https://a.test/"],"policy":{"methods":[]}})"}) {
    // Even an empty methods list differs from the default three methods, so list contents, and not
    // just presence, feed the digest.
    EXPECT_NE(digest_of(bound), base) << bound;
  }
  // Map keys are written in order, whatever order they came in.
  EXPECT_EQ(digest_of(R"({"startUrls":["https://a.test/"],"discovery":{"perKind":{"list":1,"edit":2}}})"),
            digest_of(R"({"startUrls":["https://a.test/"],"discovery":{"perKind":{"edit":2,"list":1}}})"));
  // Login fields are a map as well, so their input order does not reach the digest either.
  CrawlConfig first = read_ok(
      R"({"startUrls":["https://a.test/"],"login":{"url":"https://a.test/l","fields":{"#a":"1","#b":"2"}}})");
  CrawlConfig second = read_ok(
      R"({"startUrls":["https://a.test/"],"login":{"url":"https://a.test/l","fields":{"#b":"2","#a":"1"}}})");
  EXPECT_EQ(first.digest(), second.digest());
}

}  // namespace
}  // namespace tovrin_mcp::crawl
