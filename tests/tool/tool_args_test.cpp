/*
 * Checks the argument readers of every tool. Each reads an object with named keys or an array in
 * field order, and refuses scalars, unknown keys, repeated keys, over-long or short arrays, wrong
 * kinds and out-of-range values, all with the one -32602 "invalid tool arguments" error. The
 * reason stays inside ArgsRefusal, where it still has to name the real fault. all_records drives
 * the checks that hold for every record. The per-tool tests pin defaults, field order and the
 * values kept as raw JSON for the body. Bounded shows which FieldRule bounds read_record enforces
 * and which it only writes into record_schema.
 */
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/diff.hpp"
#include "tool/download.hpp"
#include "tool/evaluate.hpp"
#include "tool/grep.hpp"
#include "tool/history.hpp"
#include "tool/name_session.hpp"
#include "tool/navigate.hpp"
#include "tool/pdf.hpp"
#include "tool/read.hpp"
#include "tool/run.hpp"
#include "tool/screenshot.hpp"
#include "tool/snapshot.hpp"
#include "tool/tab_groups.hpp"
#include "tool/tabs.hpp"
#include "tool/upload.hpp"
#include "tool/wait.hpp"
#include "tool/windows.hpp"

namespace {

using nlohmann::json;
using namespace tovrin_mcp::tool;

// Arguments are parsed from text so that the JSON reader's own integer/float
// distinction (3 versus 3.0 versus 3e0) reaches the records as it would in a
// real call.
template <class Record>
std::expected<Record, tovrin_mcp::mcp::RpcError> parse(const char* text) {
  // Parsing the text lets 3, 3.0 and 3e0 reach the reader as the JSON reader classed them: one
  // integer, two floats.
  return parse_args<Record>(json::parse(text));
}

template <class Record>
void expect_reads(const char* text, const Record& expected) {
  // The read record is compared with ==, so every record tested this way needs equality.
  auto read = parse<Record>(text);
  ASSERT_TRUE(read.has_value()) << text;
  EXPECT_TRUE(*read == expected) << text;
}

template <class Record>
void expect_refused(std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    auto read = parse<Record>(text);
    // Every refusal, whatever its cause, gives the same error, checked below.
    ASSERT_FALSE(read.has_value()) << text;
    // One error for every cause: no data, one message.
    EXPECT_EQ(read.error(), (tovrin_mcp::mcp::RpcError{-32602, "invalid tool arguments"})) << text;
  }
}

// Every record, with one object and one array that it accepts.
struct RecordCase {
  const char* name;
  // Hides each record type behind a bool result so one table can hold every tool.
  std::function<bool(json)> reads;
  // An object form the record accepts with only its required keys.
  const char* minimal_object;
  // The shortest array the record accepts. The cases here show that an array may leave off only
  // trailing fields that have defaults: an optional field without a default must be given, even as
  // null, as in tabs' four slots and screenshot's ten.
  const char* minimal_array;
  // Whether {} reads, which is true only where no key is required.
  bool empty_object_reads;
};

template <class Record>
std::function<bool(json)> reader() {
  // Only success matters here; the refusal itself is checked elsewhere.
  return [](json args) { return parse_args<Record>(std::move(args)).has_value(); };
}

const std::vector<RecordCase>& all_records() {
  static const std::vector<RecordCase> cases = {
      {"tabs", reader<CanonicalTabsArgs>(), "{}", R"(["list", null, false, null])", true},
      {"tab_groups", reader<canonical_tab_groups::Args>(), "{}", R"(["list", null, null, null, null, null])",
       true},
      {"history", reader<canonical_history::Args>(), "{}", "[]", true},
      {"navigate", reader<canonical_navigate::Args>(), R"({"page": 1})", R"([1, "url", null])", false},
      {"snapshot", reader<canonical_snapshot::Args>(), R"({"page": 1})", R"([1, "full", null])", false},
      {"diff", reader<canonical_diff::Args>(), R"({"page": 1})", "[1]", false},
      {"download", reader<canonical_download::Args>(), R"({"page": 1, "ref": "e1"})", R"([1, "e1"])", false},
      {"upload", reader<canonical_upload::Args>(), R"({"page": 1, "ref": "e1"})", R"([1, "e1", null, null])",
       false},
      {"read", reader<canonical_read::Args>(), R"({"page": 1})", R"([1, "text", null, null, null, null])",
       false},
      {"grep", reader<canonical_grep::Args>(), R"({"page": 1, "pattern": "a"})", R"([1, "a", "ax", null])",
       false},
      {"screenshot", reader<canonical_screenshot::Args>(), R"({"page": 1})",
       "[1, null, null, null, null, null, null, null, null, null]", false},
      {"pdf", reader<canonical_pdf::Args>(), R"({"page": "1"})", R"(["1"])", false},
      {"wait", reader<canonical_wait::Args>(), R"({"page": 1})", R"([1, "time", null, null])", false},
      {"windows", reader<canonical_windows::Args>(), R"({"action": "list"})", R"(["list", null])", false},
      {"evaluate", reader<canonical_evaluate::Args>(), R"({"page": 1, "code": "1"})", R"([1, "1", null])",
       false},
      {"name_session", reader<name_session::Args>(), R"({"name": "n"})", R"(["n"])", false},
      {"run", reader<RunArgs>(), R"({"code": "1"})", R"(["1"])", false},
  };
  return cases;
}

TEST(ToolArgs, EveryRecordReadsItsMinimalForms) {
  for (const RecordCase& c : all_records()) {
    EXPECT_TRUE(c.reads(json::parse(c.minimal_object))) << c.name << " " << c.minimal_object;
    EXPECT_TRUE(c.reads(json::parse(c.minimal_array))) << c.name << " " << c.minimal_array;
  }
}

TEST(ToolArgs, EmptyObjectReadsOnlyWhereNothingIsRequired) {
  for (const RecordCase& c : all_records()) {
    // Only tabs, tab_groups and history have no required key.
    EXPECT_EQ(c.reads(json::object()), c.empty_object_reads) << c.name;
  }
}

TEST(ToolArgs, ScalarArgumentsAreRefusedEverywhere) {
  for (const RecordCase& c : all_records()) {
    // A string holding JSON text, such as "{}", is still a string and is never parsed.
    for (const char* text : {"null", "true", "false", "0", "1", "-1", "1.5", R"("")", R"("{}")"}) {
      EXPECT_FALSE(c.reads(json::parse(text))) << c.name << " " << text;
    }
  }
}

TEST(ToolArgs, UnknownKeysAreRefusedNotSkipped) {
  for (const RecordCase& c : all_records()) {
    // A misspelling in case, another tool's key, a key holding null and a key
    // holding an object: none of them is ignored.
    for (const char* extra : {R"({"Page": 1})", R"({"mine": true})", R"({"bogus": null})", R"({"x": {}})"}) {
      // Each extra key is added to a form that otherwise reads, so the extra key alone is what is
      // refused.
      json args = json::parse(c.minimal_object);
      const json add = json::parse(extra);
      // "mine" is a key of tabs itself.
      if (add.begin().key() == "mine" && std::string_view(c.name) == "tabs") continue;
      args.update(add);
      EXPECT_FALSE(c.reads(args)) << c.name << " " << args.dump();
    }
  }
}

TEST(ToolArgs, ArrayLongerThanTheRecordIsRefused) {
  for (const RecordCase& c : all_records()) {
    json args = json::parse(c.minimal_array);
    // Fill up to the record's length first where the minimal array is short.
    for (int i = 0; i < 12; ++i) args.push_back(nullptr);
    EXPECT_FALSE(c.reads(args)) << c.name;
  }
}

TEST(ToolArgs, PageIdAcceptsOnlyJsonIntegersInRange) {
  // Page ids cover 0 to 4294967295 and must be JSON integers. 3.0, 3e0 and -0.0 are floats to the
  // JSON reader and are refused.
  expect_reads(R"({"page": 0})", canonical_diff::Args{0});
  expect_reads(R"({"page": 4294967295})", canonical_diff::Args{4294967295u});
  expect_refused<canonical_diff::Args>({R"({"page": -1})", R"({"page": 4294967296})", R"({"page": 3.0})",
                                        R"({"page": 3e0})", R"({"page": 1.5})", R"({"page": "3"})",
                                        R"({"page": null})", R"({"page": true})", R"({"page": [3]})",
                                        R"({"page": 18446744073709551615})", R"({"page": -0.0})"});
  // The same rule holds in the array form and for the optional page of tabs.
  expect_refused<canonical_diff::Args>({"[3.0]", "[-1]", R"(["3"])", "[]", "[null]", "[7, 8]"});
  // In the array form [7] reads, while [] misses the required page and [7, 8] is one too long.
  expect_reads("[7]", canonical_diff::Args{7});
  expect_refused<CanonicalTabsArgs>({R"({"page": 1.0})", R"({"page": -1})"});
}

TEST(ToolArgs, Tabs) {
  // A default record has action "list", no url, background false, no page and mine false, in that
  // field order.
  const CanonicalTabsArgs defaults{};
  EXPECT_EQ(defaults.action, "list");
  expect_reads("{}", defaults);
  // null for an optional key counts as not given.
  expect_reads(R"({"url": null, "page": null})", defaults);
  expect_reads(R"({"action": "new", "url": "https://a.test/", "background": true})",
               CanonicalTabsArgs{"new", "https://a.test/", true, std::nullopt, false});
  expect_reads(R"({"action": "close", "page": 4})",
               CanonicalTabsArgs{"close", std::nullopt, false, 4u, false});
  expect_reads(R"({"mine": true})", CanonicalTabsArgs{"list", std::nullopt, false, std::nullopt, true});
  // The reader takes any word; the tabs body refuses unknown actions.
  expect_reads(R"({"action": "List"})", CanonicalTabsArgs{"List", std::nullopt, false, std::nullopt, false});
  expect_reads(R"(["list", null, false, null])", defaults);
  expect_reads(R"(["active", "u", true, 2, true])", CanonicalTabsArgs{"active", "u", true, 2u, true});
  // null is refused for keys that have defaults (action, background, mine), unlike the optional
  // url and page. "true" and 1 are not booleans, and a 5-element array with a sixth slot is too
  // long.
  expect_refused<CanonicalTabsArgs>(
      {R"({"action": null})", R"({"background": null})", R"({"mine": null})", R"({"background": "true"})",
       R"({"background": 1})", R"({"url": 5})", R"({"action": "list", "extra": 1})", R"(["list"])",
       R"(["list", null, false])", R"(["list", null, false, null, false, null])"});
}

TEST(ToolArgs, TabGroups) {
  expect_reads("{}", canonical_tab_groups::Args{});
  canonical_tab_groups::Args create;
  create.action = "create";
  create.pages = std::vector<std::uint32_t>{1, 2, 3};
  create.title = "t";
  // The reader keeps "Red" as given; tab_groups itself refuses the capital.
  create.color = "Red";
  expect_reads(R"({"action": "create", "pages": [1, 2, 3], "title": "t", "color": "Red"})", create);
  canonical_tab_groups::Args empty_pages;
  // An empty array is kept as an empty list, not folded into "no pages".
  empty_pages.pages = std::vector<std::uint32_t>{};
  // An empty list is a value, not the same as no list.
  expect_reads(R"({"pages": []})", empty_pages);
  expect_reads(R"({"pages": null, "groupId": null, "title": null, "color": null, "collapsed": null})",
               canonical_tab_groups::Args{});
  canonical_tab_groups::Args update;
  update.action = "update";
  update.group_id = "0123456789abcdef0123456789ABCDEF";
  update.collapsed = false;
  // Array order: action, pages, groupId, title, color, collapsed.
  expect_reads(R"(["update", null, "0123456789abcdef0123456789ABCDEF", null, null, false])", update);
  // A 5-element array stops before collapsed, which has no default, so it is refused.
  expect_refused<canonical_tab_groups::Args>({R"({"pages": [1, "2"]})", R"({"pages": [1, null]})",
                                              R"({"pages": [1.0]})", R"({"pages": [-1]})", R"({"pages": 1})",
                                              R"({"pages": [4294967296]})", R"({"collapsed": "no"})",
                                              R"({"action": null})", R"(["list", null, null, null, null])"});
}

TEST(ToolArgs, History) {
  // maxResults defaults to 100 in both forms.
  expect_reads("{}", canonical_history::Args{100});
  expect_reads("[]", canonical_history::Args{100});
  expect_reads("[7]", canonical_history::Args{7});
  // The range its row shows, 1 to 1000, is the reader's.
  expect_reads(R"({"maxResults": 1})", canonical_history::Args{1});
  expect_reads(R"({"maxResults": 1000})", canonical_history::Args{1000});
  // 65535 fits the 16-bit field but lies above 1000; 100.0 is refused as a float.
  expect_refused<canonical_history::Args>(
      {R"({"maxResults": 0})", R"({"maxResults": 1001})", R"({"maxResults": 65535})",
       R"({"maxResults": 65536})", R"({"maxResults": 70000})", R"({"maxResults": -1})",
       R"({"maxResults": 10.5})", R"({"maxResults": 100.0})", R"({"maxResults": null})", "[null]", "[7, 8]"});
}

TEST(ToolArgs, Navigate) {
  // action defaults to "url".
  expect_reads(R"({"page": 1})", canonical_navigate::Args{1, "url", std::nullopt});
  // The array order is page, action, url, so this URL text lands in action, which the reader takes
  // as any word.
  expect_reads(R"([1, "https://a.test/", null])",
               canonical_navigate::Args{1, "https://a.test/", std::nullopt});
  expect_reads(R"({"page": 2, "action": "back", "url": ""})", canonical_navigate::Args{2, "back", ""});
  // [1] and [1, "url"] stop before url, which has no default.
  expect_refused<canonical_navigate::Args>({"{}", "[1]", R"([1, "url"])", R"({"url": "x"})",
                                            R"({"page": 1, "action": null})", R"({"page": 1.0})"});
}

TEST(ToolArgs, SnapshotAcceptsModeAndDepthBeyondItsSchema) {
  expect_reads(R"({"page": 1})", canonical_snapshot::Args{1, "full", std::nullopt});
  // depth is read as a double, so the integer 3 becomes 3.0.
  expect_reads(R"({"page": 1, "mode": "interactive", "depth": 3})",
               canonical_snapshot::Args{1, "interactive", 3.0});
  expect_reads(R"({"page": 1, "depth": 2.5})", canonical_snapshot::Args{1, "full", 2.5});
  // The reader puts no range on depth: fractions and negatives pass, and -1e3 becomes -1000.
  expect_reads(R"({"page": 1, "depth": -1e3})", canonical_snapshot::Args{1, "full", -1000.0});
  // "mine" belongs to tabs and is unknown here.
  expect_refused<canonical_snapshot::Args>({R"({"page": 1, "mine": true})", R"({"page": 1, "depth": "3"})",
                                            R"({"page": 1, "mode": null})", "[1]", R"([1, "full"])"});
}

TEST(ToolArgs, DownloadAndUpload) {
  expect_reads(R"({"page": 1, "ref": "e4"})", canonical_download::Args{1, "e4"});
  expect_reads(R"([1, "e4"])", canonical_download::Args{1, "e4"});
  // Both page and ref are required, and ref must be a string.
  expect_refused<canonical_download::Args>({R"({"page": 1})", R"({"ref": "e1"})", R"({"page": 1, "ref": 4})",
                                            R"({"page": 1, "ref": null})", R"([1])"});

  // file and files are separate fields, and neither is required by the reader.
  expect_reads(R"({"page": 1, "ref": "e1", "file": "/tmp/a"})",
               canonical_upload::Args{1, "e1", "/tmp/a", std::nullopt});
  expect_reads(R"({"page": 1, "ref": "e1", "files": ["a", "b"]})",
               canonical_upload::Args{1, "e1", std::nullopt, std::vector<std::string>{"a", "b"}});
  // An empty files list is kept as a value.
  expect_reads(R"({"page": 1, "ref": "e1", "files": []})",
               canonical_upload::Args{1, "e1", std::nullopt, std::vector<std::string>{}});
  // The array form must reach files, so 2 and 3 elements are too short.
  expect_refused<canonical_upload::Args>(
      {R"({"page": 1, "ref": "e1", "files": ["a", 1]})", R"({"page": 1, "ref": "e1", "files": "a"})",
       R"({"page": 1, "ref": "e1", "files": [null]})", R"([1, "e1"])", R"([1, "e1", null])"});
}

TEST(ToolArgs, Read) {
  // format defaults to "markdown"; the three flags and the selector have no default.
  expect_reads(R"({"page": 1})",
               canonical_read::Args{1, "markdown", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // A null flag is read as not given, like an absent one.
  expect_reads(R"({"page": 1, "format": "links", "selector": "main", "viewportOnly": true,
                   "includeLinks": false, "includeImages": null})",
               canonical_read::Args{1, "links", "main", true, false, std::nullopt});
  expect_refused<canonical_read::Args>({R"({"page": 1, "viewportOnly": "yes"})",
                                        R"({"page": 1, "format": null})", R"({"page": 1, "format": 1})",
                                        R"([1, "text"])"});
}

TEST(ToolArgs, Grep) {
  // content() is the value over defaults to.
  EXPECT_EQ(canonical_grep::content(), "content");
  expect_reads(R"({"page": 1, "pattern": "a|b"})", canonical_grep::Args{1, "a|b", "content", std::nullopt});
  // limit is a double with no range here, so 500 becomes 500.0 and -3.5 passes.
  expect_reads(R"({"page": 1, "pattern": "", "over": "ax", "limit": 500})",
               canonical_grep::Args{1, "", "ax", 500.0});
  expect_reads(R"({"page": 1, "pattern": "x", "limit": -3.5})",
               canonical_grep::Args{1, "x", "content", -3.5});
  // The optional limit has no default, so the array must reach it.
  expect_reads(R"([1, "x", "ax", null])", canonical_grep::Args{1, "x", "ax", std::nullopt});
  expect_refused<canonical_grep::Args>(
      {R"({"page": 1})", R"({"page": 1, "pattern": null})", R"({"page": 1, "pattern": "x", "limit": "5"})",
       R"({"page": 1, "pattern": "x", "over": null})", R"([1, "x"])", R"([1, "x", "ax"])"});
}

TEST(ToolArgs, ScreenshotSizeReadsAsARecordOfItsOwn) {
  using canonical_screenshot::Args;
  using canonical_screenshot::Size;
  // Builds a record with only page and size set, all else left at its default.
  auto with_size = [](std::optional<Size> size) {
    Args args;
    args.page = 1;
    args.size = size;
    return args;
  };
  expect_reads(R"({"page": 1, "size": {"width": 800}})", with_size(Size{800u, std::nullopt}));
  // In array form, size is [width, height].
  expect_reads(R"({"page": 1, "size": [800, null]})", with_size(Size{800u, std::nullopt}));
  expect_reads(R"({"page": 1, "size": [null, 600]})", with_size(Size{std::nullopt, 600u}));
  // {} gives a size with neither part, which differs from a null size, meaning no size at all.
  expect_reads(R"({"page": 1, "size": {}})", with_size(Size{}));
  expect_reads(R"({"page": 1, "size": null})", with_size(std::nullopt));
  // Width and height reach the top of the 32-bit range.
  expect_reads(R"({"page": 1, "size": {"width": null, "height": 4294967295}})",
               with_size(Size{std::nullopt, 4294967295u}));
  // The size record is closed and exact: "depth" and "Width" are unknown keys, [800] stops before
  // height, and -1 and 1.5 are not 32-bit integers.
  expect_refused<Args>({R"({"page": 1, "size": {"width": 800, "depth": 1}})", R"({"page": 1, "size": [800]})",
                        R"({"page": 1, "size": [800, 600, 1]})", R"({"page": 1, "size": 5})",
                        R"({"page": 1, "size": "800x600"})", R"({"page": 1, "size": {"width": -1}})",
                        R"({"page": 1, "size": {"width": 1.5}})", R"({"page": 1, "size": {"Width": 1}})"});
}

TEST(ToolArgs, ScreenshotKeepsRawValuesForTheBody) {
  using canonical_screenshot::Args;
  // quality, clip and saveTo are kept as raw JSON for the screenshot body; format, selector and
  // scale are typed.
  auto read =
      parse<Args>(R"({"page": 3, "format": "png", "quality": "high", "fullPage": true, "annotate": null,
                              "scale": 2, "clip": {"x": 0, "y": 0, "width": 10, "height": 5},
                              "selector": "#a", "saveTo": true})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->page, 3u);
  EXPECT_EQ(read->format, "png");
  // "high" is kept as given; whether it is a usable quality is the body's decision.
  EXPECT_EQ(read->quality, json("high"));
  EXPECT_EQ(read->full_page, true);
  EXPECT_EQ(read->annotate, std::nullopt);
  EXPECT_EQ(read->scale, 2.0);
  EXPECT_EQ(read->clip, json::parse(R"({"x": 0, "y": 0, "width": 10, "height": 5})"));
  EXPECT_EQ(read->selector, "#a");
  EXPECT_EQ(read->save_to, json(true));

  // null means "not given" for the raw values too.
  auto nulls = parse<Args>(R"({"page": 1, "quality": null, "clip": null, "saveTo": null})");
  // Each null leaves its field empty, so the record equals one with only page set.
  ASSERT_TRUE(nulls.has_value());
  Args page_only;
  page_only.page = 1;
  EXPECT_EQ(*nulls, page_only);
  // false and other values stay as given.
  auto raw = parse<Args>(R"({"page": 1, "quality": 80.5, "saveTo": false})");
  ASSERT_TRUE(raw.has_value());
  // 80.5 stays a float JSON value rather than being converted.
  EXPECT_TRUE(raw->quality->is_number_float());
  EXPECT_EQ(raw->save_to, json(false));

  // {} lacks the required page, and nine elements stop before the tenth field.
  expect_refused<Args>({R"({"page": 1, "format": 1})", R"({"page": 1, "fullPage": "true"})",
                        R"({"page": 1, "scale": "2"})", R"({"page": 1, "selector": 1})", R"({})",
                        "[1, null, null, null, null, null, null, null, null]"});
}

TEST(ToolArgs, PdfTakesThePageAsText) {
  // page is text; the defaults are false, true, false.
  expect_reads(R"({"page": "3"})", canonical_pdf::Args{"3", false, true, false});
  expect_reads(R"(["3"])", canonical_pdf::Args{"3", false, true, false});
  // The second field is the only one set here; the rest keep their defaults.
  expect_reads(R"(["3", true])", canonical_pdf::Args{"3", true, true, false});
  expect_reads(R"(["3", true, false, true])", canonical_pdf::Args{"3", true, false, true});
  // The text is checked by the pdf body, not here.
  expect_reads(R"({"page": "abc", "printBackground": false})",
               canonical_pdf::Args{"abc", false, false, false});
  // A numeric page, null or 0 for a defaulted flag, a fifth element, and a missing page are all
  // refused.
  expect_refused<canonical_pdf::Args>({R"({"page": 3})", R"({"page": "3", "landscape": null})",
                                       R"({"page": "3", "landscape": 0})", R"(["3", true, false, true, 1])",
                                       "[]", R"({"landscape": true})"});
}

TEST(ToolArgs, WaitKeepsItsValueRaw) {
  using canonical_wait::Args;
  // for defaults to "time"; value and timeout have no default.
  expect_reads(R"({"page": 1})", Args{1, "time", std::nullopt, std::nullopt});
  expect_reads(R"({"page": 1, "value": null})", Args{1, "time", std::nullopt, std::nullopt});
  // value is kept as raw JSON of any kind: number, string, array, object or boolean.
  for (const char* value : {"5", "1500.0", R"("#main")", "[1, 2]", R"({"a": 1})", "false"}) {
    const std::string text = std::string(R"({"page": 1, "for": "text", "value": )") + value + "}";
    auto read = parse<Args>(text.c_str());
    ASSERT_TRUE(read.has_value()) << text;
    ASSERT_TRUE(read->value.has_value());
    // Dumps are compared because JSON equality treats 1500 and 1500.0 as equal, while the dump
    // shows whether the float kind survived.
    EXPECT_EQ(read->value->dump(), json::parse(value).dump()) << text;
  }
  expect_reads(R"({"page": 1, "timeout": 2.5})", Args{1, "time", std::nullopt, 2.5});
  // {"value": 1} lacks page, and a 3-element array stops before timeout.
  expect_refused<Args>({R"({"page": 1, "for": null})", R"({"page": 1, "timeout": "1"})", R"({"value": 1})",
                        R"([1, "time", null])"});
}

TEST(ToolArgs, WindowsRequiresItsAction) {
  // windowId is a signed 64-bit integer, negatives included.
  expect_reads(R"({"action": "close", "windowId": -5})", canonical_windows::Args{"close", -5});
  expect_reads(R"({"action": "list", "windowId": null})", canonical_windows::Args{"list", std::nullopt});
  // Both ends of the 64-bit range read; 9223372036854775808, one past the top, is refused.
  expect_reads(R"({"action": "close", "windowId": -9223372036854775808})",
               canonical_windows::Args{"close", INT64_MIN});
  expect_reads(R"({"action": "close", "windowId": 9223372036854775807})",
               canonical_windows::Args{"close", INT64_MAX});
  expect_refused<canonical_windows::Args>({"{}", R"({"windowId": 5})", R"({"action": null})",
                                           R"({"action": "close", "windowId": 9223372036854775808})",
                                           R"({"action": "close", "windowId": 1.0})",
                                           R"({"action": "close", "windowId": "1"})", R"(["list"])"});
}

TEST(ToolArgs, Evaluate) {
  // timeout is an optional double with no default.
  expect_reads(R"({"page": 1, "code": "1 + 1"})", canonical_evaluate::Args{1, "1 + 1", std::nullopt});
  expect_reads(R"({"page": 1, "code": "1", "timeout": null})",
               canonical_evaluate::Args{1, "1", std::nullopt});
  // An empty code string passes the reader.
  expect_reads(R"({"page": 1, "code": "", "timeout": 100})", canonical_evaluate::Args{1, "", 100.0});
  expect_refused<canonical_evaluate::Args>(
      {R"({"page": 1})", R"({"code": "1"})", R"({"page": 1, "code": 1})", R"([1, "1"])"});
}

TEST(ToolArgs, NameSession) {
  expect_reads(R"({"name": "Research"})", name_session::Args{"Research"});
  // An empty name is accepted; only a missing, null or non-string name is refused.
  expect_reads(R"({"name": ""})", name_session::Args{""});
  expect_reads(R"(["x"])", name_session::Args{"x"});
  // [] misses the name and ["x", "y"] is too long.
  expect_refused<name_session::Args>({"{}", R"({"name": null})", R"({"name": 1})", "[]", R"(["x", "y"])"});
}

TEST(ToolArgs, Run) {
  // timeout defaults to 30000.
  expect_reads(R"({"code": "return 1"})", RunArgs{"return 1", 30000.0});
  expect_reads(R"({"code": "x", "timeout": 1})", RunArgs{"x", 1.0});
  expect_reads(R"({"code": "x", "timeout": 1.5})", RunArgs{"x", 1.5});
  expect_reads(R"({"code": "x", "timeout": 120000})", RunArgs{"x", 120000.0});
  expect_reads(R"(["x"])", RunArgs{"x", 30000.0});
  // The integer 5 is read as 5.0.
  expect_reads(R"(["x", 5])", RunArgs{"x", 5.0});
  // The timeout's range, 1 to 120000 milliseconds, is the reader's.
  expect_refused<RunArgs>({R"({"code": "x", "timeout": 0.5})", R"({"code": "x", "timeout": 120000.5})",
                           R"({"code": "x", "timeout": -1})", R"({"code": "x", "timeout": 1e300})"});
  // A defaulted timeout refuses null, the same as tabs' defaulted keys do.
  expect_refused<RunArgs>({"{}", R"({"code": 1})", R"({"code": "x", "timeout": null})",
                           R"({"code": "x", "timeout": "5"})", R"({"code": "x", "extra": 1})", "[]",
                           R"(["x", 5, 6])"});
}

TEST(ToolArgs, NumbersBecomeTheNearestDouble) {
  // 2^53 + 1 has no double, so it rounds to 2^53, 9007199254740992.
  auto read = parse<canonical_snapshot::Args>(R"({"page": 1, "depth": 9007199254740993})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->depth, 9007199254740992.0);
  // -2^63 is exact as a double and is kept as it is.
  auto negative = parse<canonical_snapshot::Args>(R"({"page": 1, "depth": -9223372036854775808})");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->depth, -9223372036854775808.0);
}

TEST(ToolArgs, RefusalReasonNamesTheFault) {
  // The reason never leaves the reader, but it has to point at the real fault.
  EXPECT_EQ(CanonicalTabsArgs::read(json::parse(R"({"bogus": 1})")).error().reason, R"(unknown key "bogus")");
  // Each refusal kind has its own reason text, naming the key it concerns.
  EXPECT_EQ(canonical_diff::Args::read(json::object()).error().reason, R"(missing key "page")");
  EXPECT_EQ(CanonicalTabsArgs::read(json::parse(R"({"action": null})")).error().reason,
            R"(null for key "action")");
  EXPECT_EQ(CanonicalTabsArgs::read(json::parse(R"(["list"])")).error().reason,
            R"(array ends before key "url")");
  EXPECT_EQ(canonical_diff::Args::read(json::parse(R"({"page": 1.0})")).error().reason,
            R"(wrong kind of value for key "page")");
  EXPECT_EQ(canonical_history::Args::read(json::parse(R"({"maxResults": 0})")).error().reason,
            R"(value out of bounds for key "maxResults")");
}

// A record of every kind of bound, read by the reader or left to the body.
struct Bounded {
  // A bounded number: -1.5 to 2, enforced by the reader.
  double number = 0;
  // Text of 1 to 3 characters.
  std::string text;
  // At most two items, each at least 2.
  std::vector<std::uint32_t> list;
  // A maximum of 1 appears in the schema but is left to the body.
  double shown = 0;
  // Defined below the rule table so it can pass that table to read_record.
  [[nodiscard]] static std::expected<Bounded, ArgsRefusal> read(json args);
  friend bool operator==(const Bounded&, const Bounded&) = default;
};

// Each row gives the key, its presence, the function that converts and stores the value, and the
// schema, bounds included. Bounds::Body marks a bound the reader only shows.
constexpr std::array<FieldRule<Bounded>, 4> kBoundedFields{{
    {"number",
     Presence::Defaulted,
     &assign_field<&Bounded::number, &read_number>,
     {.type = SchemaType::Number, .minimum = -1.5, .maximum = 2}},
    {"text",
     Presence::Defaulted,
     &assign_field<&Bounded::text, &read_string>,
     {.type = SchemaType::Text, .min_length = 1, .max_length = 3}},
    {"list",
     Presence::Defaulted,
     &assign_field<&Bounded::list, &read_u32_list>,
     {.type = SchemaType::U32List, .item_minimum = 2, .max_length = 2}},
    {"shown",
     Presence::Defaulted,
     &assign_field<&Bounded::shown, &read_number>,
     {.type = SchemaType::Number, .maximum = 1, .bounds = Bounds::Body}},
}};

std::expected<Bounded, ArgsRefusal> Bounded::read(json args) {
  // read_record applies every row in turn to the argument object or array.
  return read_record(std::move(args), kBoundedFields);
}

TEST(ToolArgs, TheReaderHoldsValuesToTheBoundsTheirRowsShow) {
  // The bounds are inclusive: -1.5 and 2 both pass.
  expect_reads(R"({"number": -1.5, "text": "a", "list": [2, 7]})", Bounded{-1.5, "a", {2, 7}, 0});
  // Text length counts characters, not bytes: these three take 2, 3 and 4 bytes yet pass a limit
  // of 3, while four two-byte characters fail.
  expect_reads(R"({"number": 2, "text": "\u00e9\u65e5\ud83d\ude00"})",
               Bounded{2, "\u00e9\u65e5\U0001F600", {}, 0});
  // An empty list passes, because only a maximum length is set.
  expect_reads(R"({"list": []})", Bounded{});
  // Left to the body: shown, not enforced.
  expect_reads(R"({"shown": 5})", Bounded{0, "", {}, 5});
  // -1.6 and 2.0001 lie outside the number bounds, "" is under one character, [1] has an item
  // under 2, and three items are one too many.
  expect_refused<Bounded>({R"({"number": -1.6})", R"({"number": 2.0001})", R"({"number": 3})",
                           R"({"text": ""})", R"({"text": "abcd"})",
                           R"({"text": "\u00e9\u00e9\u00e9\u00e9"})", R"({"list": [1]})",
                           R"({"list": [2, 3, 4]})"});
  // A value of the wrong kind is still the conversion's to refuse.
  EXPECT_EQ(Bounded::read(json::parse(R"({"text": 5})")).error().reason,
            R"(wrong kind of value for key "text")");

  // The schema carries every row's bounds, including shown's maximum of 1, which the reader did
  // not enforce on 5.
  const json schema = record_schema(kBoundedFields, {.closed = true});
  EXPECT_EQ(schema["properties"]["number"]["minimum"].dump(), "-1.5");
  EXPECT_EQ(schema["properties"]["number"]["maximum"].dump(), "2");
  EXPECT_EQ(schema["properties"]["list"]["items"]["minimum"].dump(), "2");
  EXPECT_EQ(schema["properties"]["shown"]["maximum"].dump(), "1");
}

}  // namespace

namespace {

// The JSON reader keeps the last of a repeated key; the request parser tells
// the reader where that happened.
TEST(ParseArgsTest, ARepeatedKeyRefusesItsRecord) {
  using Pointer = json::json_pointer;
  // The same single error any refusal gives.
  const tovrin_mcp::mcp::RpcError invalid{-32602, "invalid tool arguments"};
  // The second argument lists where repeated keys occurred; an empty list means none did.
  EXPECT_TRUE(parse_args<CanonicalTabsArgs>(json::object(), {}).has_value());
  // The empty pointer is the argument object itself, so a key repeated at the top refuses the
  // record.
  EXPECT_EQ(parse_args<CanonicalTabsArgs>(json::object(), {Pointer("")}).error(), invalid);

  // The screenshot record reads `size` as a record of its own, in both forms.
  const json shot = {{"page", 1}, {"size", {{"width", 1}}}, {"clip", {{"x", 1}}}};
  // The size object is read as a record, so a repeat inside it refuses the whole call.
  EXPECT_FALSE(parse_args<canonical_screenshot::Args>(shot, {Pointer("/size")}).has_value());
  // In array form size is the fourth element, so the same repeat is reported at /3.
  const json shot_array = {1,       nullptr, nullptr, {{"width", 1}}, nullptr,
                           nullptr, nullptr, nullptr, nullptr,        nullptr};
  EXPECT_TRUE(parse_args<canonical_screenshot::Args>(shot_array, {}).has_value());
  EXPECT_FALSE(parse_args<canonical_screenshot::Args>(shot_array, {Pointer("/3")}).has_value());
  // Objects inside values kept as plain JSON are the tool's to judge.
  EXPECT_TRUE(parse_args<canonical_screenshot::Args>(shot, {Pointer("/clip")}).has_value());
  // The size fields are scalars, so a path below them is not a place the reader checks.
  EXPECT_TRUE(parse_args<canonical_screenshot::Args>(shot, {Pointer("/size/deeper")}).has_value());
  // wait's value is also raw JSON, so a repeat inside it passes the reader.
  EXPECT_TRUE(parse_args<canonical_wait::Args>({{"page", 1}, {"value", {{"a", 1}}}}, {Pointer("/value")})
                  .has_value());
}

}  // namespace
