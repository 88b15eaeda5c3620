#include "families/browsing_data.hpp"
#include "family_cases.hpp"

#include <gtest/gtest.h>

namespace tovrin_mcp::families::test {
namespace {

std::string browsing_data_text(std::string_view detail) {
  return "browser.browsingData.clear " + std::string(detail);
}

TEST(BrowsingData, Operations) {
  const OperationCase cases[] = {{"listTypes", 1, false}, {"clear", 2, true}};
  expect_operations(browsing_data::table, cases);
}

TEST(BrowsingData, Requests) {
  const json clear = {{"types", {"cache"}}, {"range", "lastHour"}};
  const std::string types_text = browsing_data_text("types must be a non-empty array");
  const std::string range_needs = browsing_data_text("range needs 0 <= startMs <= endMs");
  const std::string range_invalid = browsing_data_text("range is invalid");
  const std::string origins_text = browsing_data_text("origins must be a non-empty array");
  const std::string origin_text = browsing_data_text("origins must be http(s) URLs of at most 2048 bytes");
  const std::string origin2048 = sized(2048, "https://");
  json many_origins = json::array();
  for (int i = 0; i < 100; ++i) many_origins.push_back("https://a.test");
  json too_many_origins = many_origins;
  too_many_origins.push_back("https://a.test");
  const RequestCase cases[] = {
      // The arguments are looked at before the operation.
      {"clear", nullptr, "browser.browsingData.clear arguments must be an object"},
      {"clear", "cache", "browser.browsingData.clear arguments must be an object"},
      {"clear", json::array({"cache"}), "browser.browsingData.clear arguments must be an object"},
      {"bogus", nullptr, "browser.browsingData.bogus arguments must be an object"},
      {"bogus", json::object(), "unsupported browser SDK call: browsingData.bogus"},
      {"listTypes", json::object(), "{}"},
      {"listTypes", {{"types", {"cache"}}}, "browser.browsingData.listTypes takes no arguments"},
      {"clear", clear, R"({"range":"lastHour","types":["cache"]})"},
      {"clear", with(clear, "/zz", 1), browsing_data_text("has unsupported field zz")},
      {"clear", {{"a", 1}}, browsing_data_text("has unsupported field a")},
      // types: 1 to 6 known kinds, each once, in the caller's order.
      {"clear",
       with(clear, "/types", {"siteSettings", "cache", "cookies", "history", "downloads", "hostedAppData"}),
       R"({"range":"lastHour","types":["siteSettings","cache","cookies","history","downloads","hostedAppData"]})"},
      {"clear",
       with(clear, "/types",
            {"cache", "cookies", "history", "downloads", "siteSettings", "hostedAppData", "cache"}),
       types_text},
      {"clear", with(clear, "/types", json::array()), types_text},
      {"clear", with(clear, "/types", "cache"), types_text},
      {"clear", without(clear, "/types"), types_text},
      {"clear", json::object(), types_text},
      {"clear", with(clear, "/types", {"cache", "cache"}), browsing_data_text("types must not repeat")},
      {"clear", with(clear, "/types", {"cache", "cache", "passwords"}),
       browsing_data_text("types must not repeat")},
      {"clear", with(clear, "/types", {"passwords"}), browsing_data_text("types contains an unknown type")},
      {"clear", with(clear, "/types", {"cache", 5}), browsing_data_text("types contains an unknown type")},
      {"clear", with(clear, "/types", {"Cache"}), browsing_data_text("types contains an unknown type")},
      // range: a preset or a pair of whole milliseconds.
      {"clear", without(clear, "/range"), browsing_data_text("requires range")},
      {"clear", {{"types", "cache"}}, types_text},
      {"clear", with(clear, "/range", "lastMonth"), range_invalid},
      {"clear", with(clear, "/range", 5), range_invalid},
      {"clear", with(clear, "/range", json::array()), range_invalid},
      {"clear", with(clear, "/range", {{"startMs", 0}, {"endMs", 1}, {"x", 2}}), range_invalid},
      {"clear", with(clear, "/range", {{"startMs", 0}}), range_invalid},
      {"clear", with(clear, "/range", {{"startMs", 0}, {"end", 1}}), range_needs},
      {"clear", with(clear, "/range", {{"startMs", 5}, {"endMs", 4}}), range_needs},
      {"clear", with(clear, "/range", {{"startMs", -1}, {"endMs", 4}}), range_needs},
      {"clear", with(clear, "/range", {{"startMs", 0.5}, {"endMs", 4}}), range_needs},
      {"clear", with(clear, "/range", {{"startMs", 0}, {"endMs", 4.0}}), range_needs},
      {"clear", with(clear, "/range", {{"startMs", 0}, {"endMs", 9223372036854776u}}), range_needs},
      {"clear", with(clear, "/range", {{"startMs", 0}, {"endMs", 0}}),
       R"({"range":{"endMs":0,"startMs":0},"types":["cache"]})"},
      {"clear", with(clear, "/range", {{"startMs", 1700000000000}, {"endMs", 9223372036854775u}}),
       R"({"range":{"endMs":9223372036854775,"startMs":1700000000000},"types":["cache"]})"},
      // origins: 1 to 100 http(s) texts of 8 to 2048 bytes.
      {"clear", with(clear, "/origins", {"https://", origin2048}),
       R"({"origins":["https://",")" + origin2048 + R"("],"range":"lastHour","types":["cache"]})"},
      {"clear", with(clear, "/origins", many_origins), with(clear, "/origins", many_origins).dump()},
      {"clear", with(clear, "/origins", json::array()), origins_text},
      {"clear", with(clear, "/origins", too_many_origins), origins_text},
      {"clear", with(clear, "/origins", "https://a.test"), origins_text},
      {"clear", with(clear, "/origins", {"ftp://x"}), origin_text},
      {"clear", with(clear, "/origins", {"http://"}), origin_text},
      {"clear", with(clear, "/origins", {"https://a b"}), origin_text},
      {"clear",
       with(clear, "/origins",
            {"https://a\xE2\x80\xA8"
             "b"}),
       origin_text},
      {"clear", with(clear, "/origins", {sized(2049, "https://")}), origin_text},
      {"clear", with(clear, "/origins", {7}), origin_text},
  };
  expect_requests("browsingData", cases);
}

TEST(BrowsingData, Replies) {
  const json types = json::parse(
      R"({"historyDeletionAllowed":true,"ranges":["lastHour","allTime"],"types":["cache","cookies"]})");
  const json cleared = json::parse(R"({"cleared":["cache"],"failed":[]})");
  const ReplyCase cases[] = {
      {"listTypes", types, kSame},
      {"listTypes", without(types, "/historyDeletionAllowed"), "browser.browsingData.listTypes returned an invalid result"},
      {"listTypes", with(types, "/ranges/0", "lastMonth"), "browser.browsingData.listTypes returned an invalid result"},
      {"clear", cleared, kSame},
      {"clear", with(cleared, "/failed", {"passwords"}), "browser.browsingData.clear returned an invalid result"},
      {"clear", with(cleared, "/extra", 1), "browser.browsingData.clear returned an invalid result"},
      {"bogus", cleared, "browser.browsingData.bogus returned an invalid result"},
  };
  expect_replies("browsingData", cases);
}

}  // namespace
}  // namespace tovrin_mcp::families::test
