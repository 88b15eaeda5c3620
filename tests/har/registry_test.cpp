#include "har/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "har/recorder.hpp"
#include "har_events.hpp"
#include "support/scripted_road.hpp"
#include "support/fake_clock.hpp"
#include "support/run_sync.hpp"
#include "support/temp_tree.hpp"

// One thread runs the test, the recording tasks and the scripted browser;
// only exports leave it, for the registry's export threads. Time moves only
// when something sleeps.
namespace tovrin_mcp::har {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Outcome = std::expected<json, std::string>;
using ScriptedCdp = tovrin_mcp::test::ScriptedRoad;

// The failure's text, or a text that says there was none.
template <typename T>
std::string error_of(const std::expected<T, std::string>& outcome) {
  return outcome ? "no failure" : outcome.error();
}

json path_option(const std::string& path) { return json{{"path", path}}; }

struct RegistryRig {
  RegistryRig() : registry(asio::any_io_executor(io.get_executor()), clock) {}

  // Runs `body` with everything it starts; every recording it starts must
  // be stopped by its end.
  template <typename T>
  T run(asio::awaitable<T> body) {
    return tovrin_mcp::test::run_sync(io, std::move(body));
  }

  json options(const std::string& dir, json extra = json::object()) const {
    extra["pages"] = {3};
    extra["outputDir"] = tree.base() + "/" + dir;
    return extra;
  }

  asio::awaitable<Outcome> start(json options) { return registry.start(std::move(options), cdp); }
  // Two starts at once, the first begun first.
  asio::awaitable<std::pair<std::optional<Outcome>, std::optional<Outcome>>> start_both(json a, json b) {
    std::pair<std::optional<Outcome>, std::optional<Outcome>> outcomes;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, start(std::move(a)), [&](const std::exception_ptr&, Outcome o) { outcomes.first = std::move(o); });
    asio::co_spawn(executor, start(std::move(b)), [&](const std::exception_ptr&, Outcome o) { outcomes.second = std::move(o); });
    while (!outcomes.first || !outcomes.second) co_await asio::post(executor, asio::use_awaitable);
    co_return outcomes;
  }
  asio::awaitable<Outcome> stop(const std::string& id, json options = json::object()) {
    return registry.stop(id, std::move(options));
  }

  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const json& status : list) out.push_back(status["id"]);
    return out;
  }

  asio::io_context io;
  tovrin_mcp::test::TempTree tree{"harreg"};
  std::shared_ptr<tovrin_mcp::test::FakeClock> clock = std::make_shared<tovrin_mcp::test::FakeClock>();
  std::shared_ptr<ScriptedCdp> cdp = std::make_shared<ScriptedCdp>(ScriptedCdp::Style::Browser);
  HarRegistry registry;
};

TEST(HarRegistry, StartStatusStopAndExport) {
  RegistryRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    const Outcome started = co_await rig.start(rig.options("a"));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) co_return;
    EXPECT_EQ((*started)["id"], std::string("har-1"));
    EXPECT_EQ((*started)["state"], std::string("recording"));
    EXPECT_EQ((*started)["dir"], rig.tree.base() + "/a");
    EXPECT_EQ(rig.registry.list().size(), 1U);
    EXPECT_EQ(rig.registry.list()[0]["id"], std::string("har-1"));
    const auto job = rig.registry.job("har-1");
    EXPECT_TRUE(job);
    const auto unknown = rig.registry.job("har-9");
    EXPECT_EQ(error_of(unknown), std::string("unknown HAR recording id: har-9"));

    const Outcome stopped = co_await rig.stop("har-1", json::parse(R"({"inline":true,"timeoutMs":5000})"));
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
    if (!stopped) co_return;
    EXPECT_EQ((*stopped)["state"], std::string("stopped"));
    EXPECT_EQ((*stopped)["finishReason"], std::string("stopped"));
    const json& exported = (*stopped)["export"];
    EXPECT_TRUE(exported.contains("bytes") && exported.contains("entries") && exported.contains("har"))
        << exported;
    EXPECT_EQ(json::parse(exported["har"].get<std::string>())["log"]["version"], std::string("1.2"));

    // A second stop finds it finished and exports again, to the default file.
    const Outcome again = co_await rig.stop("har-1");
    EXPECT_TRUE(again && fs::exists(rig.tree.base() + "/a/recording.har"));
    const Outcome to_file =
        co_await rig.registry.export_recording("har-1", path_option(rig.tree.base() + "/copy.har"));
    EXPECT_TRUE(to_file && fs::exists(rig.tree.base() + "/copy.har"));
    const Outcome relative = co_await rig.registry.export_recording("har-1", path_option("copy.har"));
    EXPECT_EQ(error_of(relative), std::string("path must be an absolute file path"));
    // A path that names no file, also beside "inline", creates nothing.
    for (const json& options : {path_option(rig.tree.path("new/")),
                                json{{"path", rig.tree.path("new/..")}, {"inline", true}}}) {
      const Outcome no_file = co_await rig.registry.export_recording("har-1", options);
      EXPECT_EQ(error_of(no_file), std::string("path must be an absolute file path")) << options;
    }
    EXPECT_FALSE(fs::exists(rig.tree.path("new")));
    const Outcome missing = co_await rig.registry.export_recording("har-5", json::object());
    EXPECT_EQ(error_of(missing), std::string("unknown HAR recording id: har-5"));
  }());
}

TEST(HarRegistry, StopTimeouts) {
  const struct {
    json options;
    std::optional<std::chrono::milliseconds> wait;  // none: refused
  } cases[] = {
      {json{{"timeoutMs", 0}}, 0ms},
      {json{{"timeoutMs", 1500.7}}, 1500ms},
      {json{{"timeoutMs", 115000}}, 115000ms},
      {json{{"timeoutMs", 115000.5}}, std::nullopt},
      {json{{"timeoutMs", -1}}, std::nullopt},
      {json{{"timeoutMs", "5"}}, 30000ms},
      {json{{"timeoutMs", nullptr}}, 30000ms},
      {json::object(), 30000ms},
      {json::array(), 30000ms},
  };
  for (const auto& c : cases) {
    const auto timeout = stop_timeout(c.options);
    if (c.wait) {
      EXPECT_EQ(timeout, *c.wait) << c.options;
    } else {
      EXPECT_EQ(error_of(timeout), std::string("stop timeoutMs must be 0..115000")) << c.options;
    }
  }

  // The stop waits for a recording that does not end only until its
  // deadline, a quarter second at a time, and a refused timeout asks for
  // nothing.
  RegistryRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    const Outcome started = co_await rig.start(rig.options("a"));
    EXPECT_TRUE(started);
    // The recorder waits in a drain that does not answer.
    rig.cdp->hold("TovrinMcp.drainEvents");
    const std::size_t drains = rig.cdp->count("TovrinMcp.drainEvents");
    while (rig.cdp->count("TovrinMcp.drainEvents") == drains) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    const Outcome refused = co_await rig.stop("har-1", json::parse(R"({"timeoutMs":115000.5})"));
    EXPECT_EQ(error_of(refused), std::string("stop timeoutMs must be 0..115000"));
    EXPECT_FALSE(rig.registry.job("har-1").value()->stop_requested());

    const Outcome at_once = co_await rig.stop("har-1", json::parse(R"({"timeoutMs":0})"));
    EXPECT_TRUE(at_once && !at_once->contains("export"));
    EXPECT_EQ((*at_once)["state"], std::string("recording"));
    EXPECT_TRUE(rig.registry.job("har-1").value()->stop_requested());

    const auto before = rig.clock->now();
    const Outcome waited = co_await rig.stop("har-1", json::parse(R"({"timeoutMs":1500.7})"));
    EXPECT_TRUE(waited && !waited->contains("export"));
    EXPECT_EQ(rig.clock->now() - before, 1500ms);
    const auto sleeps = rig.clock->sleeps();
    EXPECT_EQ(std::vector<async::WaitClock::Clock::duration>(sleeps.end() - 6, sleeps.end()),
              std::vector<async::WaitClock::Clock::duration>(6, 250ms));

    rig.cdp->release("TovrinMcp.drainEvents");
    const Outcome ended = co_await rig.stop("har-1");
    EXPECT_TRUE(ended && ended->contains("export"));
  }());
}

TEST(HarRegistry, AtMostFourRunning) {
  RegistryRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await rig.start(rig.options("r" + std::to_string(i))));
    // Two starts at once for the last slot: one wins.
    auto [first, second] = co_await rig.start_both(rig.options("r4"), rig.options("r5"));
    EXPECT_NE(first->has_value(), second->has_value());
    if (first->has_value() != second->has_value()) {
      const Outcome& lost = *first ? *second : *first;
      EXPECT_EQ(error_of(lost), std::string("at most 4 HAR recordings may run at once; stop one first"));
    }
    EXPECT_EQ(rig.registry.list().size(), 4U);

    const Outcome fifth = co_await rig.start(rig.options("r6"));
    EXPECT_EQ(error_of(fifth), std::string("at most 4 HAR recordings may run at once; stop one first"));
    EXPECT_TRUE(co_await rig.stop("har-2"));
    const Outcome after_stop = co_await rig.start(rig.options("r6"));
    EXPECT_TRUE(after_stop) << (after_stop ? "" : after_stop.error());
    for (const std::string& id : RegistryRig::ids(rig.registry.list())) EXPECT_TRUE(co_await rig.stop(id));
  }());
}

TEST(HarRegistry, DirectoryConflicts) {
  const struct {
    std::string a;
    std::string b;
    bool same;
  } spellings[] = {
      {"/tmp/x/rec", "/tmp/x/rec", true},   {"/tmp/x/rec", "/tmp//x/rec/", true},
      {"/tmp/x/rec", "/tmp/./x/rec", true}, {"/tmp/x/rec", "/tmp/x/rec2", false},
      {"/tmp/x/rec", "/tmp/x", false},
  };
  for (const auto& s : spellings) {
    EXPECT_EQ(same_directory(s.a, "/canonical/a", s.b, "/canonical/b"), s.same) << s.a << " " << s.b;
  }
  EXPECT_TRUE(same_directory("/one/place", "/real/dir", "/other/place", "/real/dir/"));

  RegistryRig rig;
  fs::create_directories(rig.tree.base() + "/real");
  fs::create_directory_symlink(rig.tree.base() + "/real", rig.tree.base() + "/link");
  rig.run([&]() -> asio::awaitable<void> {
    const Outcome recording = co_await rig.start(rig.options("real/rec"));
    EXPECT_TRUE(recording);
    const std::string dir = rig.tree.base() + "/real/rec";
    for (const std::string& other : {dir + "/", rig.tree.base() + "//real/./rec", rig.tree.base() + "/link/rec",
                                    rig.tree.base() + "/real/../real/rec"}) {
      json options = rig.options("unused");
      options["outputDir"] = other;
      const Outcome refused = co_await rig.start(options);
      EXPECT_EQ(error_of(refused), "a recording is already writing to " + other);
    }
    // Nothing was truncated meanwhile, and the directory is free again once
    // the recording finished.
    EXPECT_TRUE(co_await rig.stop("har-1"));
    const Outcome again = co_await rig.start(rig.options("real/rec"));
    EXPECT_TRUE(again) << (again ? "" : again.error());
    EXPECT_TRUE(co_await rig.stop((*again)["id"]));

    // Two starts at once for one directory: one of them writes there.
    auto [first, second] = co_await rig.start_both(rig.options("twice"), rig.options("twice/"));
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    if (!*second) {
      EXPECT_EQ(second->error(), "a recording is already writing to " + rig.tree.base() + "/twice/");
    } else {
      EXPECT_TRUE(co_await rig.stop((**second)["id"]));
    }
    if (*first) {
      EXPECT_TRUE(co_await rig.stop((**first)["id"]));
    }
  }());
}

TEST(HarRegistry, FailedStartsRegisterNothing) {
  RegistryRig rig;
  rig.cdp->gone = {7};
  rig.run([&]() -> asio::awaitable<void> {
    const struct {
      json options;
      std::string expected;
    } cases[] = {
        {json{{"pages", "3"}}, "invalid har options: "},
        {json{{"pages", {3}}, {"all", true}}, "pass either pages or all: true, not both"},
        {json::object(), "pass pages: [pageId, ...] or all: true to choose what to record"},
        {json{{"pages", {3, 7}}}, std::string(tovrin_mcp::test::kStalePage)},
    };
    for (const auto& c : cases) {
      const Outcome refused = co_await rig.start(c.options);
      EXPECT_FALSE(refused) << c.options;
      if (!refused) co_return;
      EXPECT_TRUE(error_of(refused).starts_with(c.expected)) << error_of(refused);
    }
    EXPECT_EQ(rig.registry.list(), json::array());

    // A first build that fails: its text, and its id is not listed; the
    // next start draws the next number.
    rig.cdp->queue_failure("TovrinMcp.configureEvents", "CDP error: 'TovrinMcp.configureEvents' wasn't found");
    const Outcome gated = co_await rig.start(rig.options("g"));
    EXPECT_EQ(error_of(gated), kEventBufferingGate);
    EXPECT_EQ(rig.registry.list(), json::array());
    EXPECT_FALSE(rig.registry.job("har-1"));
    const Outcome next = co_await rig.start(rig.options("g"));
    EXPECT_TRUE(next);
    EXPECT_EQ((*next)["id"], std::string("har-2"));
    EXPECT_TRUE(co_await rig.stop("har-2"));
  }());

  // Without a runtime nothing runs, and nothing stays registered.
  asio::io_context io;
  const auto cdp = std::make_shared<ScriptedCdp>(ScriptedCdp::Style::Browser);
  HarRegistry bare(std::nullopt);
  const tovrin_mcp::test::TempTree tree("harreg");
  const Outcome refused = tovrin_mcp::test::run_sync(
      io, bare.start(json{{"pages", {3}}, {"outputDir", tree.base() + "/x"}}, cdp));
  EXPECT_EQ(error_of(refused), std::string("HAR recording needs the helper's runtime"));
  EXPECT_EQ(bare.list(), json::array());
}

mode_t mode_of(const std::string& path) {
  struct stat meta {};
  EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
  return meta.st_mode & 07777;
}

TEST(HarRegistry, AGivenDirectoryIsPrivateWhateverTheUmask) {
  RegistryRig rig;
  const mode_t old_mask = ::umask(0);
  rig.run([&]() -> asio::awaitable<void> {
    const Outcome started = co_await rig.start(rig.options("a/b/rec"));
    EXPECT_TRUE(started) << error_of(started);
    // The default export on stop never writes through a link at its
    // temporary name.
    rig.tree.file("victim", "keep");
    rig.tree.symlink(rig.tree.path("victim"), "a/b/rec/recording.har.partial");
    const Outcome stopped = co_await rig.stop("har-1");
    EXPECT_TRUE(stopped && stopped->contains("export")) << error_of(stopped);
  }());
  ::umask(old_mask);
  for (const char* dir : {"a", "a/b", "a/b/rec"}) EXPECT_EQ(mode_of(rig.tree.path(dir)), 0700U) << dir;
  for (const char* file : {"a/b/rec/entries.jsonl", "a/b/rec/recording.har"}) {
    EXPECT_EQ(mode_of(rig.tree.path(file)), 0600U) << file;
  }
  EXPECT_EQ(test::file_text(rig.tree.path("victim")), "keep");
}

TEST(HarRegistry, APathWithANulIsRefused) {
  RegistryRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    json options = rig.options("unused");
    options["outputDir"] = rig.tree.path("cut") + std::string(1, '\0') + "/rest";
    const Outcome refused = co_await rig.start(options);
    EXPECT_EQ(error_of(refused), std::string("outputDir must not contain a NUL byte"));
    EXPECT_EQ(rig.registry.list(), json::array());

    const Outcome started = co_await rig.start(rig.options("rec"));
    EXPECT_TRUE(started) << error_of(started);
    const Outcome exported = co_await rig.registry.export_recording(
        "har-1", path_option(rig.tree.path("cut.har") + std::string(1, '\0') + ".txt"));
    EXPECT_EQ(error_of(exported), std::string("path must not contain a NUL byte"));
    EXPECT_TRUE(co_await rig.stop("har-1"));
  }());
  EXPECT_FALSE(fs::exists(rig.tree.path("cut")));
  EXPECT_FALSE(fs::exists(rig.tree.path("cut.har")));
}

TEST(HarRegistry, ListsByNumber) {
  RegistryRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 10; ++i) {
      const Outcome started = co_await rig.start(rig.options("n" + std::to_string(i)));
      EXPECT_TRUE(started);
      EXPECT_TRUE(co_await rig.stop((*started)["id"], json::parse(R"({"inline":true})")));
    }
  }());
  EXPECT_EQ(RegistryRig::ids(rig.registry.list()), (std::vector<std::string>{"har-1", "har-2", "har-3", "har-4", "har-5",
                                                                     "har-6", "har-7", "har-8", "har-9", "har-10"}));
}

TEST(HarRegistry, DefaultDirectoryIsPrivate) {
  const tovrin_mcp::test::TempTree tmp("hartmp");
  ASSERT_EQ(::setenv("TMPDIR", tmp.base().c_str(), 1), 0);
  EXPECT_EQ(har_root(), fs::path(tmp.base()) / "tovrin-mcp" / "har");
  RegistryRig rig;
  rig.run([&]() -> asio::awaitable<void> {
    const Outcome named = co_await rig.start(json::parse(R"({"pages":[3],"name":"mine"})"));
    EXPECT_TRUE(named) << (named ? "" : named.error());
    const Outcome unnamed = co_await rig.start(json::parse(R"({"pages":[3]})"));
    EXPECT_TRUE(unnamed);
    if (!named || !unnamed) co_return;
    EXPECT_EQ((*named)["dir"], (har_root() / "mine").string());
    const std::string generated = (*unnamed)["name"];
    EXPECT_TRUE(std::regex_match(generated, std::regex("har-2-" + std::to_string(::getpid()) + "-[0-9]{13}")))
        << generated;
    EXPECT_EQ((*unnamed)["dir"], (har_root() / generated).string());
    EXPECT_TRUE(co_await rig.stop("har-1"));
    EXPECT_TRUE(co_await rig.stop("har-2"));
  }());
  for (const fs::path& dir : {fs::path(tmp.base()) / "tovrin-mcp", har_root(), har_root() / "mine"}) {
    struct stat meta {};
    ASSERT_EQ(::lstat(dir.c_str(), &meta), 0) << dir;
    EXPECT_EQ(meta.st_mode & 07777, 0700U) << dir;
  }

  // A link in place of "har" is refused, not followed.
  const tovrin_mcp::test::TempTree other("hartmp");
  ASSERT_EQ(::setenv("TMPDIR", other.base().c_str(), 1), 0);
  fs::create_directories(fs::path(other.base()) / "tovrin-mcp");
  fs::create_directories(fs::path(other.base()) / "elsewhere");
  fs::create_directory_symlink(fs::path(other.base()) / "elsewhere", fs::path(other.base()) / "tovrin-mcp" / "har");
  RegistryRig linked;
  const Outcome refused = linked.run(linked.start(json{{"pages", {3}}, {"name", "mine"}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot create " + (har_root() / "mine").string() + ": "))
      << refused.error();
  EXPECT_FALSE(fs::exists(fs::path(other.base()) / "elsewhere" / "mine"));
  EXPECT_EQ(linked.registry.list(), json::array());
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tovrin_mcp::har
