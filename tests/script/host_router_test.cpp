// The host-call router on its own: the exact family match, the gates, the
// argument readers and the crawl family over fake jobs.

#include "script/host/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "har/registry.hpp"
#include "script/host/args.hpp"
#include "script/host/crawl.hpp"
#include "script/host/sdk.hpp"
#include "support/fake_host_services.hpp"

namespace tovrin_mcp::script {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::FakeCrawlJob;
using test::FakeHostServices;

HostOutcome dispatch(const std::shared_ptr<FakeHostServices>& services, std::string family,
                     std::string operation, json args = json::object()) {
  return test::dispatch_now(services, HostCallRequest{std::move(family), std::move(operation), std::move(args)});
}

HostOutcome answered(json value) {
  return HostOutcome(HostValue(std::move(value)));
}

std::shared_ptr<FakeHostServices> services(bool open) {
  auto made = std::make_shared<FakeHostServices>();
  made->open = open;
  made->hars = std::make_shared<har::HarRegistry>(std::nullopt);
  return made;
}

struct RouteRefusal {
  bool open;
  std::string family;
  std::string operation;
  std::string text;
};

// Each row gives the gate state, the exact family and operation, and the exact refusal text. The
// rows expect family names to match case and length exactly. A closed gate refuses "family" calls
// only when the text before the dot names a known tool, so "zoom." is gated but "nosuch.get" is
// unsupported. The settings gate closes before the operation is checked, while history checks the
// operation first. A closed crawl gate refuses every operation.
TEST(HostRouterTest, FamiliesMatchExactlyAndGatesCloseBeforeAnythingRuns) {
  const std::vector<RouteRefusal> cases = {
      {true, "Pages", "list", "unsupported browser SDK call: Pages.list"},
      {true, "page", "list", "unsupported browser SDK call: page.list"},
      {true, "pagesx", "list", "unsupported browser SDK call: pagesx.list"},
      {true, "", "", "unsupported browser SDK call: ."},
      {true, "family", "zoom", "unsupported browser SDK call: family.zoom"},
      {false, "family", "nosuch.get", "unsupported browser SDK call: family.nosuch.get"},
      {false, "family", "zoom.get", "browser.zoom is available only in unrestricted development"},
      {false, "family", "zoom.", "browser.zoom is available only in unrestricted development"},
      {false, "settings", "nosuch", "browser.settings is available only in unrestricted development"},
      {false, "history", "search", "browser.history is available only in unrestricted development"},
      {false, "history", "nosuch", "unsupported browser SDK call: history.nosuch"},
      {true, "history", "Search", "unsupported browser SDK call: history.Search"},
      {false, "bookmarks", "get", "browser.bookmarks is available only in unrestricted development"},
      {false, "extensions", "list", "browser.extensions is available only in unrestricted development"},
      {false, "profiles", "list", "browser.profiles is available only in unrestricted development"},
      {false, "crawl", "start", "browser.crawl is available only in unrestricted mode"},
      {false, "crawl", "nosuch", "browser.crawl is available only in unrestricted mode"},
      {false, "har", "start", "browser.har is available only in unrestricted mode"},
      {false, "visual", "emulate", "browser visual tooling is available only in unrestricted mode"},
      {true, "crawl", "nosuch", "unsupported browser SDK call: crawl.nosuch"},
      {true, "crawl", "Start", "unsupported browser SDK call: crawl.Start"},
  };
  // A fresh fake per case keeps one row's side effects out of the next. The config argument gives
  // a start something to launch, so an empty started list shows that the refusal came before any
  // handler ran.
  for (const auto& c : cases) {
    auto made = services(c.open);
    EXPECT_EQ(dispatch(made, c.family, c.operation, json{{"config", 1}}), std::unexpected(c.text))
        << c.family << "." << c.operation;
    EXPECT_TRUE(made->started.empty());
  }
}

// The gate is open and the registry is empty, so these rows show the checks the har handlers make
// before a lookup can succeed. Export and stop refuse a missing, null or numeric id. Status treats
// any non-string id as "list all", which is an empty array here. A string id is looked up and
// refused as unknown, even when stop carries a zero timeout.
TEST(HostRouterTest, HarOperationsBeforeTheRegistry) {
  auto made = services(true);
  const json empty = json::array();
  const struct {
    std::string operation;
    json args;
    HostOutcome expected;
  } cases[] = {
      {"nosuch", json::object(), std::unexpected(std::string("unsupported browser SDK call: har.nosuch"))},
      {"Status", json::object(), std::unexpected(std::string("unsupported browser SDK call: har.Status"))},
      {"export", json{{"id", 5}}, std::unexpected(std::string("a HAR recording id is required"))},
      {"stop", json{{"id", nullptr}}, std::unexpected(std::string("a HAR recording id is required"))},
      {"stop", json::object(), std::unexpected(std::string("a HAR recording id is required"))},
      {"status", json{{"id", nullptr}}, answered(empty)},
      {"status", json::object(), answered(empty)},
      {"status", json{{"id", 7}}, answered(empty)},
      {"status", json{{"id", "har-4"}}, std::unexpected(std::string("unknown HAR recording id: har-4"))},
      {"export", json{{"id", "har-4"}}, std::unexpected(std::string("unknown HAR recording id: har-4"))},
      {"stop", json{{"id", "har-4"}, {"options", {{"timeoutMs", 0}}}},
       std::unexpected(std::string("unknown HAR recording id: har-4"))},
  };
  // The fake is shared across rows, which relies on none of these operations changing the empty
  // registry.
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(made, "har", c.operation, c.args), c.expected) << c.operation << " " << c.args;
  }
}

// Each name must resolve to a binding whose family field equals that name. A trailing space or a
// dropped first letter must not match. Collecting binding pointers in a set and counting 25 shows
// that no two names share one binding. The last two checks pin the match as case-sensitive.
TEST(HostRouterTest, EveryNamedFamilyIsMatchedAndNoOtherName) {
  const std::vector<std::string> names = {
      "pages",    "read",           "grep",    "wait",     "upload",     "download",  "capture",
      "windows",  "tabGroups",      "observe", "input",    "navigation", "pdf",       "evaluate",
      "cdp",      "cdpJsonForPage", "family",  "settings", "history",    "bookmarks", "extensions",
      "profiles", "crawl",          "har",     "visual"};
  std::set<const host::FamilyBinding*> seen;
  for (const auto& name : names) {
    const auto* family = host::match_family(name);
    ASSERT_TRUE(family) << name;
    EXPECT_EQ(family->family, name);
    seen.insert(family);
    EXPECT_FALSE(host::match_family(name + " ")) << name;
    EXPECT_FALSE(host::match_family(name.substr(1))) << name;
  }
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_FALSE(host::match_family("Read"));
  EXPECT_FALSE(host::match_family("tabgroups"));
}

// Every operation of every family's table reaches a handler: none is
// refused as an operation the family does not know, and the first row of a
// name is the one that runs it.
TEST(HostRouterTest, EveryRowOfTheTablesIsRunByItsHandler) {
  // The row total is later compared with the SDK member list, so every table row must have exactly
  // one SDK member and the reverse.
  std::size_t rows = 0;
  for (const auto& binding : host::family_bindings()) {
    ASSERT_TRUE(host::match_family(binding.family)) << binding.family;
    for (const auto& row : binding.operations) {
      ++rows;
      EXPECT_TRUE(row.handler) << binding.family << "." << row.name;
      // find_operation returns the first row with the given name. Comparing its handler with this
      // row's handler fails if a later row reuses a name with a different handler.
      const auto* first = host::find_operation(binding.operations, row.name);
      EXPECT_EQ(first->handler, row.handler) << binding.family << "." << row.name;
      // Each row runs on an open fake with empty arguments. A failure is allowed, but it must not
      // be either of the two texts that mean the operation is unknown.
      auto made = services(true);
      const std::string family(binding.family);
      const std::string operation(row.name);
      const auto outcome = dispatch(made, family, operation, json::object());
      if (outcome) continue;
      EXPECT_NE(outcome.error(), "unsupported browser SDK call: " + family + "." + operation);
      EXPECT_NE(outcome.error(), "unsupported browser." + family + " operation") << operation;
    }
  }
  EXPECT_EQ(rows, host::sdk_members().size());
}

// For these families the operation string plays no part. A matching name, any other text and the
// empty string must all give the same outcome. With empty arguments that outcome is always a
// refusal, so the comparison is between error texts.
TEST(HostRouterTest, PassThroughFamiliesIgnoreTheOperation) {
  auto made = services(true);
  for (const std::string family : {"read", "grep", "wait", "upload", "download", "capture", "windows",
                                   "tabGroups", "pdf", "evaluate", "cdp", "cdpJsonForPage"}) {
    const auto named = dispatch(made, family, family);
    EXPECT_EQ(dispatch(made, family, "anything else"), named) << family;
    EXPECT_EQ(dispatch(made, family, ""), named) << family;
    EXPECT_FALSE(named.has_value()) << family;
  }
}

// object() passes a JSON object through unchanged. It refuses null, a number, a string or an array
// with the shared kOptionsNotObject text.
TEST(HostRouterTest, ArgsReaders) {
  EXPECT_EQ(host::object(json{{"a", 1}}), json({{"a", 1}}));
  for (const json& other : {json(nullptr), json(1), json("x"), json::array()}) {
    EXPECT_EQ(host::object(other), std::unexpected(std::string(host::kOptionsNotObject))) << other;
  }

  // take_string accepts only a nonempty string. A missing key, an empty string, a number or null
  // all give the same refusal.
  const std::vector<std::pair<json, std::expected<std::string, std::string>>> cases = {
      {json{{"method", "A.b"}, {"x", 1}}, "A.b"},
      {json{{"x", 1}}, std::unexpected("method must be a nonempty string")},
      {json{{"method", ""}, {"x", 1}}, std::unexpected("method must be a nonempty string")},
      {json{{"method", 5}, {"x", 1}}, std::unexpected("method must be a nonempty string")},
      {json{{"method", nullptr}, {"x", 1}}, std::unexpected("method must be a nonempty string")},
  };
  // The structured binding copies each pair, so take_string can remove the key from the local
  // object without touching the case table.
  for (auto [object, expected] : cases) {
    EXPECT_EQ(host::take_string(object, "method"), expected) << object;
    // The key is gone either way, the others stay.
    EXPECT_EQ(object, json({{"x", 1}}));
  }
}

// With no jobs, status with a null id answers an empty list.
TEST(HostRouterTest, CrawlStartStatusAndStop) {
  auto made = services(true);
  EXPECT_EQ(dispatch(made, "crawl", "status", json{{"id", nullptr}}), answered(json::array()));

  // start echoes the config back under "started". A missing config, or arguments that are not an
  // object, give null there instead of a refusal.
  EXPECT_EQ(dispatch(made, "crawl", "start", json{{"config", {{"url", "u"}}}}),
            answered(json{{"started", {{"url", "u"}}}}));
  EXPECT_EQ(dispatch(made, "crawl", "start", json::object()), answered(json{{"started", nullptr}}));
  EXPECT_EQ(dispatch(made, "crawl", "start", json("not an object")), answered(json{{"started", nullptr}}));

  // Jobs are added in the order 2, 10, 1. The expected list puts the extra snapshot first, then
  // the jobs in plain string order of id, so crawl-10 comes before crawl-2.
  for (const std::string id : {"crawl-2", "crawl-10", "crawl-1"})
    made->jobs[id] = std::make_shared<FakeCrawlJob>(id);
  made->extra_snapshots.push_back(json{{"id", 7}});
  const json listed = {json{{"id", 7}}, *made->jobs["crawl-1"]->snapshot(),
                       *made->jobs["crawl-10"]->snapshot(), *made->jobs["crawl-2"]->snapshot()};
  // An empty object, a null or numeric id, and null arguments all answer the whole list. Only a
  // string id selects a single job.
  for (const json& args : {json::object(), json{{"id", nullptr}}, json{{"id", 3}}, json(nullptr)}) {
    EXPECT_EQ(dispatch(made, "crawl", "status", args), answered(listed)) << args;
  }
  EXPECT_EQ(dispatch(made, "crawl", "status", json{{"id", "crawl-2"}}),
            answered(*made->jobs["crawl-2"]->snapshot()));
  EXPECT_EQ(dispatch(made, "crawl", "status", json{{"id", "crawl-3"}}),
            std::unexpected("unknown crawl id: crawl-3"));

  // stop refuses a missing or non-string id before the lookup, then refuses an unknown string id.
  EXPECT_EQ(dispatch(made, "crawl", "stop", json::object()), std::unexpected("a crawl id is required"));
  EXPECT_EQ(dispatch(made, "crawl", "stop", json{{"id", 2}}), std::unexpected("a crawl id is required"));
  EXPECT_EQ(dispatch(made, "crawl", "stop", json{{"id", "x"}}), std::unexpected("unknown crawl id: x"));
  const auto stopped = dispatch(made, "crawl", "stop", json{{"id", "crawl-1"}});
  // The outcome must hold a value and that value must itself be set before its JSON is read.
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((**stopped)["stopping"], true);
}

// No options, null options, or a timeoutMs that is null or a string all fall back to 25000 ms.
// Numbers are range-checked against 0..115000 before truncation: 115000.5 and -0.5 are refused
// even though -0.5 would truncate to 0. Numbers in range truncate toward zero, so 2.9 gives 2 ms
// and -0.0 gives 0 ms.
TEST(HostRouterTest, CrawlWaitTimeouts) {
  using Timeout = std::expected<std::chrono::milliseconds, std::string>;
  const Timeout refused = std::unexpected(std::string("wait timeoutMs must be 0..115000"));
  const std::vector<std::pair<json, Timeout>> cases = {
      {json::object(), 25000ms},
      {json{{"options", nullptr}}, 25000ms},
      {json{{"options", {{"timeoutMs", "10"}}}}, 25000ms},
      {json{{"options", {{"timeoutMs", nullptr}}}}, 25000ms},
      {json{{"options", {{"timeoutMs", 115000}}}}, 115000ms},
      {json{{"options", {{"timeoutMs", 0}}}}, 0ms},
      {json{{"options", {{"timeoutMs", 2.9}}}}, 2ms},
      {json{{"options", {{"timeoutMs", -0.0}}}}, 0ms},
      {json{{"options", {{"timeoutMs", 115000.5}}}}, refused},
      {json{{"options", {{"timeoutMs", -0.5}}}}, refused},
      {json{{"options", {{"timeoutMs", -1}}}}, refused},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(host::crawl_wait_timeout(args), expected) << args;
  }
}

// The timeout is checked first, so a bad timeout with no id reports the timeout. Next comes the id
// type. An empty string passes the type check and fails only at the lookup.
TEST(HostRouterTest, CrawlWaitChecksItsArgumentsInOrder) {
  auto made = services(true);
  const json bad_timeout = {{"options", {{"timeoutMs", -1}}}};
  EXPECT_EQ(dispatch(made, "crawl", "wait", bad_timeout),
            std::unexpected("wait timeoutMs must be 0..115000"));
  EXPECT_EQ(dispatch(made, "crawl", "wait", json{{"id", 1}}), std::unexpected("a crawl id is required"));
  EXPECT_EQ(dispatch(made, "crawl", "wait", json{{"id", ""}}), std::unexpected("unknown crawl id: "));
}

TEST(HostRouterTest, CrawlWaitEndsWhenTheJobFinishesOrTheTimeRunsOut) {
  auto made = services(true);
  // The second constructor argument makes the fake job already finished.
  made->jobs["done"] = std::make_shared<FakeCrawlJob>("done", true);
  made->jobs["running"] = std::make_shared<FakeCrawlJob>("running");

  // A finished job answers at once, whatever the timeout.
  const auto done =
      dispatch(made, "crawl", "wait", json{{"id", "done"}, {"options", {{"timeoutMs", 115000}}}});
  EXPECT_EQ(done, answered(json{{"id", "done"}, {"running", false}, {"stopping", false}}));
  // A wait that runs out of time answers the snapshot then, not an error.
  for (const double timeout : {0.0, 2.9}) {
    const auto running =
        dispatch(made, "crawl", "wait", json{{"id", "running"}, {"options", {{"timeoutMs", timeout}}}});
    EXPECT_EQ(running, answered(json{{"id", "running"}, {"running", true}, {"stopping", false}})) << timeout;
  }
}

// Between looks the wait sleeps for one hour, and its overall timeout is 115000 ms. So only the
// job finishing can end it within the test.
TEST(HostRouterTest, ACrawlWaitWakesWhenTheJobFinishes) {
  // The job finishes from another thread while the wait sleeps; the sleep
  // between looks is far longer than the test's hang bound, so only the
  // job's wake-up can end it.
  auto job = std::make_shared<FakeCrawlJob>("late");
  job->finish_on_wait = true;
  asio::io_context loop(1);
  // The completion handler stores the result only when the coroutine did not throw. An exception
  // therefore shows up as the failed ASSERT below, not as a crash.
  std::optional<std::expected<json, std::string>> waited;
  asio::co_spawn(loop, host::crawl_wait(job, 115000ms, std::chrono::hours(1)),
                 [&](std::exception_ptr error, std::expected<json, std::string> result) {
                   if (!error) waited.emplace(std::move(result));
                 });
  // run returns once the coroutine and any posted work are done. On the single thread that happens
  // only after the wait has resolved.
  loop.run();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, json({{"id", "late"}, {"running", false}, {"stopping", false}}));
}

// A wait of the run that stopped ends then: set before it began, it does
// not sleep; set while it sleeps, it wakes it (the sleep between looks is
// far longer than the test's hang bound).
TEST(HostRouterTest, ACrawlWaitEndsWhenItsRunStops) {
  // One job serves both rounds. It never finishes, so each round must end through the cancellation
  // and answer the running snapshot rather than an error.
  auto job = std::make_shared<FakeCrawlJob>("slow");
  const json still_running{{"id", "slow"}, {"running", true}, {"stopping", false}};
  for (const bool before : {true, false}) {
    // Each round gets its own cancellation. In the "before" round it is already cancelled when the
    // wait starts.
    auto run_end = async::Cancellation::create();
    if (before) run_end->cancel();
    asio::io_context loop(1);
    std::optional<std::expected<json, std::string>> waited;
    asio::co_spawn(loop, host::crawl_wait(job, 115000ms, std::chrono::hours(1), run_end),
                   [&](std::exception_ptr error, std::expected<json, std::string> result) {
                     if (!error) waited.emplace(std::move(result));
                   });
    // Runs once the wait sleeps.
    asio::post(loop, [&run_end] { run_end->cancel(); });
    loop.run();
    ASSERT_TRUE(waited) << before;
    EXPECT_EQ(*waited, still_running) << before;
  }
}

}  // namespace
}  // namespace tovrin_mcp::script
