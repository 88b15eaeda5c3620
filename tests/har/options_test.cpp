/*
 * Tests the HAR recording options in the three stages they pass through: read_har_config turns
 * JSON, either an object or a positional array, into a HarConfig or an error text; validate() then
 * applies its checks in a fixed order; and filter() and sanitizer() build the URL and
 * resource-type filter and the header and URL redaction from a read config. The helpers below wrap
 * these stages so that each case is one line of JSON text with its expected result. Tests that use
 * secretEnv set or unset process environment variables around the call that reads them.
 */
#include "har/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tovrin_mcp::har {
namespace {

using nlohmann::json;

// Gives "(read)" when reading succeeds, so a case that expects an error fails with a visible
// marker rather than with an empty string.
std::string read_error(std::string_view text) {
  const auto read = read_har_config(json::parse(text));
  return read ? std::string("(read)") : read.error();
}

// A failed read is recorded as a test failure with the text and its error. A default HarConfig is
// still returned so the calling test can go on.
HarConfig read_ok(std::string_view text) {
  auto read = read_har_config(json::parse(text));
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error());
  return read ? std::move(*read) : HarConfig{};
}

// The message of the first failed check, or "(valid)".
std::string check(std::string_view text) {
  // If the read failed, a default HarConfig is validated instead, and it fails with the
  // page-choice message.
  const auto checked = read_ok(text).validate();
  return checked ? std::string("(valid)") : checked.error();
}

TEST(HarOptionsReader, RefusesWithTheReadersTexts) {
  // The last case is the positional form: the first message lists 14 fields, so 15 elements is one
  // too many. A five-element redact array fails on the type of its first element, which must be
  // the headers sequence, before any length is counted. The value 4294967296 is 2^32, one past the
  // largest u32.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {R"({"all":true,"record":1})",
       "unknown field `record`, expected one of `pages`, `all`, `bodies`, `maxBodyBytes`, `websockets`, "
       "`sanitize`, `redact`, `urlFilter`, `deny`, `resourceTypes`, `disableCache`, `outputDir`, "
       "`maxDurationMs`, `name`"},
      {R"({"redact":{"cookies":true}})",
       "unknown field `cookies`, expected one of `headers`, `secrets`, `secretEnv`, `sensitiveParams`"},
      {R"("all")", R"(invalid type: string "all", expected struct HarConfig)"},
      {R"({"redact":[1,2,3,4,5]})", "invalid type: integer `1`, expected a sequence"},
      {R"({"redact":true})", "invalid type: boolean `true`, expected struct RedactConfig"},
      {R"({"bodies":"some"})", "unknown variant `some`, expected one of `all`, `text`, `none`"},
      {R"({"bodies":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"bodies":null})", "invalid type: null, expected string or map"},
      {R"({"all":null})", "invalid type: null, expected a boolean"},
      {R"({"maxBodyBytes":null})", "invalid type: null, expected u64"},
      {R"({"maxBodyBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"maxDurationMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"pages":[-3]})", "invalid value: integer `-3`, expected u32"},
      {R"({"pages":[4294967296]})", "invalid value: integer `4294967296`, expected u32"},
      {R"([null,true,"all",1,true,true,{},null,null,null,false,null,null,null,"extra"])",
       "invalid length 15, expected fewer elements in array"},
  };
  // Streaming the text names the failing case in the output.
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
}

TEST(HarOptionsReader, ReadsDefaultsNullsArraysAndBodyForms) {
  // The default maxBodyBytes of 10,485,760 is 10 × 1,048,576.
  const HarConfig defaults = read_ok("{}");
  EXPECT_FALSE(defaults.pages);
  EXPECT_FALSE(defaults.all);
  EXPECT_EQ(defaults.bodies, BodyMode::All);
  EXPECT_EQ(defaults.max_body_bytes, 10'485'760U);
  EXPECT_TRUE(defaults.websockets);
  EXPECT_TRUE(defaults.sanitize);
  EXPECT_TRUE(defaults.redact.sensitive_params.is_null());
  EXPECT_FALSE(defaults.disable_cache);
  EXPECT_FALSE(defaults.max_duration_ms);

  // In the positional form the second element is `all`, so [null, true] leaves pages unset and
  // turns on all.
  const HarConfig positional = read_ok(R"([null, true])");
  EXPECT_TRUE(positional.all);
  EXPECT_FALSE(positional.pages);

  // An explicit null reads as an unset optional field, and it still validates.
  const HarConfig nulls = read_ok(R"({"pages":null,"urlFilter":null,"maxDurationMs":null,"name":null,"all":true})");
  EXPECT_FALSE(nulls.pages);
  EXPECT_FALSE(nulls.url_filter);
  EXPECT_FALSE(nulls.max_duration_ms);
  EXPECT_EQ(check(R"({"all":true,"maxDurationMs":null})"), "(valid)");

  // bodies also takes a one-key map, whose key names the mode.
  EXPECT_EQ(read_ok(R"({"bodies":{"text":null}})").bodies, BodyMode::Text);
  EXPECT_EQ(read_ok(R"({"bodies":"none"})").bodies, BodyMode::None);
  // Positional redact is [headers, secrets, secretEnv, sensitiveParams]; sensitiveParams keeps the
  // raw JSON value.
  const HarConfig redact = read_ok(R"({"redact":[["X-Api"],["s3cret"],[],"token"]})");
  EXPECT_EQ(redact.redact.headers, std::vector<std::string>{"X-Api"});
  EXPECT_EQ(redact.redact.sensitive_params, "token");
}

TEST(HarOptionsCheck, ChecksInOrderWithTheirMessages) {
  const std::string sixty_four(64, 'a');
  // Each case pairs a failing field with one that would fail a later check, so the expected
  // message shows which check runs first. The order is: page choice, then the pages list,
  // maxBodyBytes, maxDurationMs, outputDir, name, urlFilter, deny, sensitiveParams and secretEnv.
  // The bound 209,715,200 is 200 × 1,048,576 and is inclusive. A page id of 0 makes the list
  // invalid, a maxBodyBytes of 0 is accepted, and a name of 64 characters passes while 65 does
  // not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "pass pages: [pageId, ...] or all: true to choose what to record"},
      // The pair is refused before an empty list, and the page choice before everything else.
      {R"({"all":true,"pages":[]})", "pass either pages or all: true, not both"},
      {R"({"pages":[],"maxBodyBytes":209715201})", "pages must be a non-empty list of page ids"},
      {R"({"pages":[3,0]})", "pages must be a non-empty list of page ids"},
      {R"({"pages":[3,7]})", "(valid)"},
      {R"({"all":true,"maxBodyBytes":209715200})", "(valid)"},
      {R"({"all":true,"maxBodyBytes":209715201,"maxDurationMs":0})", "maxBodyBytes must be at most 209715200"},
      {R"({"all":true,"maxDurationMs":0,"outputDir":"rel"})", "maxDurationMs must be positive"},
      {R"({"all":true,"outputDir":"rel/dir","name":"a.b"})", "outputDir must be an absolute path"},
      {R"({"all":true,"outputDir":"/tmp/x\u0000/y"})", "outputDir must not contain a NUL byte"},
      {R"({"all":true,"outputDir":"/tmp/x","maxBodyBytes":0})", "(valid)"},
      {R"({"all":true,"name":"a.b","urlFilter":"("})", "name must be 1-64 letters, digits, '-' or '_'"},
      {R"({"all":true,"name":""})", "name must be 1-64 letters, digits, '-' or '_'"},
      {R"({"all":true,"name":")" + sixty_four + R"("})", "(valid)"},
      {R"({"all":true,"name":")" + sixty_four + R"(b"})", "name must be 1-64 letters, digits, '-' or '_'"},
      {R"({"all":true,"name":"run_2-b"})", "(valid)"},
      {R"({"all":true,"urlFilter":"(a","deny":"("})", "invalid urlFilter regex: missing ): (a"},
      {R"({"all":true,"deny":"[z-a]"})", "invalid deny regex: invalid character class range: z-a"},
      {R"({"all":true,"redact":{"sensitiveParams":1}})", "redact.sensitiveParams must be a boolean or a regex string"},
      {R"({"all":true,"redact":{"sensitiveParams":"(x"}})", "invalid sensitiveParams regex: missing ): (x"},
      {R"({"all":true,"redact":{"secretEnv":["TOVRIN_HAR_TEST_UNSET_VARIABLE"]}})",
       "redact.secretEnv: TOVRIN_HAR_TEST_UNSET_VARIABLE is not set in the helper's environment"},
  };
  ::unsetenv("TOVRIN_HAR_TEST_UNSET_VARIABLE");
  // The variable is unset just before this loop, so the secretEnv case finds it missing whatever
  // the test process inherited.
  for (const auto& [text, message] : cases) EXPECT_EQ(check(text), message) << text;
}

TEST(HarFilter, KeepsByUrlDenyAndResourceType) {
  const auto filter_of = [](std::string_view text) {
    auto built = read_ok(text).filter();
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : Filter{};
  };
  // With no urlFilter, deny or resourceTypes given, every URL and type is kept.
  const Filter none = filter_of("{}");
  EXPECT_TRUE(none.keeps("http://a.test/", "Document"));

  // urlFilter is searched anywhere in the URL. deny drops a URL even when urlFilter matches it,
  // and a URL that urlFilter does not match is dropped too.
  const Filter url = filter_of(R"({"urlFilter":"/api/","deny":"\\.png$"})");
  EXPECT_TRUE(url.keeps("http://a.test/api/x", "XHR"));
  EXPECT_FALSE(url.keeps("http://a.test/API/x", "XHR"));  // case-sensitive unless the pattern says
  EXPECT_FALSE(url.keeps("http://a.test/api/x.png", "Image"));
  EXPECT_FALSE(url.keeps("http://a.test/", "Document"));
  EXPECT_TRUE(filter_of(R"({"urlFilter":"(?i)/api/"})").keeps("http://a.test/API/x", "XHR"));

  // Resource types are compared without regard to letter case. An empty list keeps nothing, which
  // is not the same as leaving resourceTypes out.
  const Filter types = filter_of(R"({"resourceTypes":["Document","XHR"]})");
  EXPECT_TRUE(types.keeps("http://a.test/", "document"));
  EXPECT_TRUE(types.keeps("http://a.test/", "DOCUMENT"));
  EXPECT_TRUE(types.keeps("http://a.test/", "xhr"));
  EXPECT_FALSE(types.keeps("http://a.test/", "Image"));
  EXPECT_FALSE(filter_of(R"({"resourceTypes":[]})").keeps("http://a.test/", "Document"));
}

TEST(HarSanitizer, FromTheOptions) {
  const auto sanitizer_of = [](std::string_view text) {
    auto built = read_ok(text).sanitizer();
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return built ? std::move(*built) : Sanitizer{};
  };
  // By default four header names are masked, held in lower case, and cookies are redacted, but no
  // URL redactor is built.
  const Sanitizer defaults = sanitizer_of(R"({"all":true})");
  EXPECT_EQ(defaults.header_names,
            (std::set<std::string, std::less<>>{"authorization", "cookie", "proxy-authorization", "set-cookie"}));
  EXPECT_TRUE(defaults.redact_cookies);
  EXPECT_FALSE(defaults.redact_urls);
  EXPECT_FALSE(defaults.redactor);

  // With sanitize off, nothing is masked by default.
  const Sanitizer bare = sanitizer_of(R"({"all":true,"sanitize":false})");
  EXPECT_TRUE(bare.header_names.empty());
  EXPECT_FALSE(bare.redact_cookies);
  EXPECT_FALSE(bare.redact_urls);
  EXPECT_FALSE(bare.redactor);

  // Extra header names are lowercased and still apply when sanitize is off.
  const Sanitizer extra = sanitizer_of(R"({"sanitize":false,"redact":{"headers":["X-Api-Key"]}})");
  EXPECT_EQ(extra.header_names, (std::set<std::string, std::less<>>{"x-api-key"}));

  // Secrets alone: a redactor whose pattern matches no parameter name.
  ::setenv("TOVRIN_HAR_TEST_SECRET", "from-the-environment", 1);
  // The variable exists only while sanitizer() runs, so its value is read when the sanitizer is
  // built. The test then expects the environment value to come before the listed secret. A secret
  // is replaced as plain text wherever it appears, here as a parameter name, while token stays
  // because no parameter pattern is set.
  const Sanitizer secrets = sanitizer_of(R"({"redact":{"secrets":["hunter22"],"secretEnv":["TOVRIN_HAR_TEST_SECRET"]}})");
  ::unsetenv("TOVRIN_HAR_TEST_SECRET");
  ASSERT_TRUE(secrets.redactor);
  EXPECT_FALSE(secrets.redact_urls);
  EXPECT_EQ(secrets.redactor->secrets(), (std::vector<std::string>{"from-the-environment", "hunter22"}));
  EXPECT_EQ(secrets.redactor->url("http://a.test/?token=1&hunter22=2"), "http://a.test/?token=1&[REDACTED]=2");

  // The built-in pattern, any letter case; the query is masked through the redactor.
  const Sanitizer builtin = sanitizer_of(R"({"redact":{"sensitiveParams":true}})");
  ASSERT_TRUE(builtin.redactor);
  EXPECT_TRUE(builtin.redact_urls);
  // The built-in pattern matches Access_Token, SID and api_key but not page or monkey. A masked
  // value is written percent-encoded, with %5B and %5D for the brackets.
  EXPECT_EQ(builtin.redactor->url("http://a.test/?Access_Token=1&page=2&SID=3&monkey=4&api_key=5"),
            "http://a.test/?Access_Token=%5BREDACTED%5D&page=2&SID=%5BREDACTED%5D&monkey=4&api_key=%5BREDACTED%5D");

  // A pattern given as a string replaces the built-in one and is case-sensitive, so Q and token
  // stay unmasked.
  const Sanitizer own = sanitizer_of(R"({"redact":{"sensitiveParams":"^q$"}})");
  ASSERT_TRUE(own.redactor);
  EXPECT_EQ(own.redactor->url("http://a.test/?q=1&Q=2&token=3"), "http://a.test/?q=%5BREDACTED%5D&Q=2&token=3");

  const Sanitizer off = sanitizer_of(R"({"redact":{"sensitiveParams":false}})");
  EXPECT_FALSE(off.redactor);
  EXPECT_FALSE(off.redact_urls);
}

}  // namespace
}  // namespace tovrin_mcp::har
