/*
 * Tests the crawl job lifecycle through crawl_start, crawl_stop and run_crawl_job. It covers the
 * numbering, naming and placement of output directories, the refusal of bad or busy output
 * directories, and how failures in config, login, the resume journal, the worker and the
 * statistics end a job. Two fake browsers are used: a raw CdpBrowser that cannot build a scope, so
 * a started job ends in error once io runs, and a ScriptedRoad whose tabs come up while every page
 * navigation fails. Jobs started through the service progress only when the test calls io.run(),
 * while run_job drives a two-page crawl to its end synchronously.
 */
#include "tool/crawl_jobs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "support/cdp_browser.hpp"
#include "support/fake_clock.hpp"
#include "support/no_file_access_override.hpp"
#include "support/scripted_road.hpp"
#include "support/run_sync.hpp"
#include "support/temp_tree.hpp"
#include "tool/scoped_tmpdir.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A browser that answers raw CDP as a small one does, where a crawl scope
// cannot be built (no tab is created): a started job ends with an error.
std::shared_ptr<tovrin_mcp::test::CdpBrowser> small_cdp_browser() {
  // No answers are queued, so each command meets the scripted browser's default and tab creation
  // yields no tab.
  return std::make_shared<tovrin_mcp::test::CdpBrowser>();
}

std::string read_text(const fs::path& path) {
  // If the file cannot be opened, the iterators meet at once and the result is an empty string.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json config(std::string extra) {
  return json::parse(R"({"startUrls":["https://a.b.c/x"])" + extra + "}");
}

TEST(CrawlJobs, StartsNumberNameAndPlaceTheirJobs) {
  const tovrin_mcp::test::TempTree tree("crawl-jobs");
  // Points the temporary directory at the tree, so a default outputDir lands under
  // <base>/tovrin-mcp/crawls/<name>.
  const test::ScopedTmpdir tmpdir(tree.base());
  asio::io_context io;
  const auto service = test::make_service(small_cdp_browser(), io.get_executor());

  // Refused by validation: no number used.
  EXPECT_EQ(crawl_start(service, json({{"startUrls", 3}})).error().rfind("invalid crawl config: ", 0), 0u);
  // A relative outputDir passes config validation and is refused afterwards, which consumes job
  // number 1.
  EXPECT_EQ(crawl_start(service, config(R"(,"outputDir":"relative/dir")")).error(),
            "outputDir must be an absolute path");

  // The number 1 went to the refused directory.
  const auto started = crawl_start(service, config(""));
  ASSERT_TRUE(started) << started.error();
  // The host a.b.c becomes the name a-b-c, which is also the directory's name.
  const fs::path dir = fs::path(tree.base()) / "tovrin-mcp" / "crawls" / "a-b-c";
  EXPECT_EQ(*started, json({{"id", "crawl-2"},
                            {"name", "a-b-c"},
                            {"outputDir", dir.string()},
                            {"files",
                             {{"pages", (dir / "pages.jsonl").string()},
                              {"skipped", (dir / "skipped.jsonl").string()},
                              {"stats", (dir / "stats.json").string()},
                              {"state", (dir / "state.json").string()}}}}));
  // The crawls directory is created readable, writable and searchable by its owner only.
  EXPECT_EQ((fs::status(dir.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);

  // The directory is taken until the job ends, also when named through a link.
  fs::create_directory_symlink(dir, fs::path(tree.base()) / "alias");
  // The alias resolves to the busy directory, so this start is refused as well and uses up number
  // 3.
  EXPECT_EQ(crawl_start(service, config(R"(,"outputDir":")" + tree.base() + R"(/alias")"))
                .error(),
            "a crawl is already writing to " + tree.base() + "/alias; stop it or choose another outputDir");
  const auto job = service.crawls().job("crawl-2").value();
  // run() returns once the job has nothing left to do, since no work guard holds the context.
  io.run();  // the job ends: this browser cannot host a crawl
  ASSERT_TRUE(job->finished());
  const json last = job->snapshot();
  EXPECT_EQ(last["state"], "finished");
  EXPECT_EQ(last["finishReason"], "error");
  EXPECT_EQ(last["ok"], false);
  ASSERT_FALSE(last["recentErrors"].empty());
  const json stats = json::parse(read_text(dir / "stats.json"));
  EXPECT_EQ(stats["finishReason"], "error");
  // stats.json leaves out the live fields id, running and stopping that a snapshot of a running
  // job carries.
  EXPECT_EQ(stats.count("id") + stats.count("running") + stats.count("stopping"), 0u);
  EXPECT_EQ(stats["recentErrors"].back(), last["recentErrors"].back());

  // Finished: the directory is free again (with overwrite, as it holds a crawl).
  const auto again = crawl_start(service, config(R"(,"overwrite":true)"));
  ASSERT_TRUE(again) << again.error();
  // Number 3 went to the refused alias start, so this one is crawl-4.
  EXPECT_EQ((*again)["id"], "crawl-4");
}

TEST(CrawlJobs, AnOutputDirWithANulIsRefused) {
  const tovrin_mcp::test::TempTree tree("crawl-jobs");
  asio::io_context io;
  const auto service = test::make_service(small_cdp_browser(), io.get_executor());
  // The part before the NUL holds a crawl: the system would have been given that directory.
  tree.dir("held");
  tree.file("held/state.json", "{}");
  json value = config("");
  // The embedded NUL would make a C-level path stop at the held directory.
  value["outputDir"] = tree.path("held") + std::string(1, '\0') + "/new";
  const auto refused = crawl_start(service, value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "outputDir must not contain a NUL byte");
  EXPECT_EQ(read_text(tree.path("held/state.json")), "{}");
  EXPECT_TRUE(service.crawls().snapshots().empty());
}

TEST(CrawlJobs, AnEngineThatCannotStartFailsTheJob) {
  const tovrin_mcp::test::TempTree tree("crawl-jobs");
  asio::io_context io;
  const auto service = test::make_service(small_cdp_browser(), io.get_executor());
  ::unsetenv("TOVRIN_CRAWL_JOBS_TEST_UNSET");
  const auto started = crawl_start(
      service, config(R"(,"outputDir":")" + tree.base() +
                      R"(/out","login":{"url":"https://a.b.c/login","fields":{"#p":{"env":"TOVRIN_CRAWL_JOBS_TEST_UNSET"}}})"));
  ASSERT_TRUE(started) << started.error();
  io.run();
  const auto job = service.crawls().job("crawl-1").value();
  // A job whose engine never started is "failed" rather than "finished", and its snapshot carries
  // the single error instead of recentErrors or frontier.
  EXPECT_EQ(job->snapshot(), json({{"id", "crawl-1"},
                                   {"name", "a-b-c"},
                                   {"outputDir", tree.base() + "/out"},
                                   {"running", false},
                                   {"stopping", false},
                                   {"state", "failed"},
                                   {"finishReason", "error"},
                                   {"ok", false},
                                   {"error",
                                    "login field environment variable TOVRIN_CRAWL_JOBS_TEST_UNSET is not set in the "
                                    "helper"}}));
  // A job that never started writes no statistics.
  EXPECT_FALSE(fs::exists(tree.base() + "/out/stats.json"));
}

// A browser whose tabs come up at once and whose pages all fail for good;
// with `close_throws`, closing a tab throws.
std::shared_ptr<tovrin_mcp::test::ScriptedRoad> failing_pages_browser(bool close_throws = false) {
  using Sent = tovrin_mcp::test::ScriptedRoad::Sent;
  auto browser = std::make_shared<tovrin_mcp::test::ScriptedRoad>();
  // made counts every command sent, not only tab creations, so target ids are "T" followed by the
  // count so far.
  browser->respond = [made = 0u, close_throws](const Sent& sent) mutable -> std::optional<background::CdpOutcome> {
    ++made;
    if (sent.method == "Target.createTarget") return json({{"targetId", "T" + std::to_string(made)}});
    if (sent.method == "Target.attachToTarget") return json({{"sessionId", "0123456789abcdef0123456789abcdef"}});
    if (sent.method == "Runtime.evaluate") return json({{"result", {{"value", "complete"}}}});
    // about: navigations answer with nothing, while every real URL fails with net::ERR_ABORTED.
    if (sent.method == "Page.navigate" && !sent.params.value("url", "").starts_with("about:")) {
      return json({{"errorText", "net::ERR_ABORTED"}});
    }
    if (sent.method == "Target.closeTarget" && close_throws) throw std::runtime_error("boom");
    return std::nullopt;
  };
  return browser;
}

TEST(CrawlJobs, AJobWhoseCrawlThrowsStillFinishes) {
  const tovrin_mcp::test::TempTree tree("crawl-jobs");
  auto browser = failing_pages_browser(true);
  // With recycleTabsAfter 1 the tab is closed after the first page, and closing throws "boom".
  auto config = crawl::read_crawl_config(json::parse(R"({"startUrls":["https://a.test/1","https://a.test/2"],)"
                                                     R"("recycleTabsAfter":1,"outputDir":")" +
                                                     tree.base() + R"(/out"})"));
  ASSERT_TRUE(config && config->validate());
  const auto job = std::make_shared<crawl::Job>(1, "boom", tree.base() + "/out");
  tovrin_mcp::test::run_sync(
      run_crawl_job(browser, job, std::move(*config), std::make_shared<tovrin_mcp::test::FakeClock>()));
  ASSERT_TRUE(job->finished());
  const json last = job->snapshot();
  EXPECT_EQ(last["state"], "finished");
  EXPECT_EQ(last["finishReason"], "error");
  EXPECT_EQ(last["ok"], false);
  // The exception from closing the tab surfaces as the worker's failure.
  EXPECT_EQ(last["recentErrors"].back(), "crawl worker failed: boom");
  EXPECT_EQ(json::parse(read_text(tree.base() + "/out/stats.json"))["finishReason"], "error");
  // The second page was never taken: it stays queued for a resumed crawl.
  EXPECT_EQ(last["frontier"], 1);
}

// Runs a crawl job of two pages into `dir` to its end; its last snapshot.
json run_job(const std::string& dir, std::string_view extra = "") {
  auto config = crawl::read_crawl_config(json::parse(R"({"startUrls":["https://a.test/1","https://a.test/2"],)"
                                                     R"("obeyRobots":false,"outputDir":")" +
                                                     dir + "\"" + std::string(extra) + "}"));
  EXPECT_TRUE(config && config->validate());
  const auto job = std::make_shared<crawl::Job>(1, "job", dir);
  tovrin_mcp::test::run_sync(run_crawl_job(failing_pages_browser(), job, std::move(*config),
                                           std::make_shared<tovrin_mcp::test::FakeClock>()));
  EXPECT_TRUE(job->finished());
  return job->snapshot();
}

// Reads only the top level of dir, mapping each regular file's name to its contents.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_text(entry.path());
  }
  return out;
}

// A resume whose journal cannot be read (here its mode refuses it) ends
// the job as an error naming the journal, and leaves the directory as it
// found it: its state and statistics are not written over.
TEST(CrawlJobs, AResumeWhoseJournalCannotBeReadLeavesTheDirectoryAsItWas) {
  const tovrin_mcp::test::TempTree tree("crawl-jobs");
  const std::string dir = tree.base() + "/out";
  // The first run ends normally and leaves a done.jsonl journal for the resume to read.
  ASSERT_EQ(run_job(dir)["finishReason"], "finished");
  const std::string done = dir + "/done.jsonl";
  // Write-only mode makes reading the journal fail.
  fs::permissions(done, fs::perms::owner_write);
  const auto before = files_in(dir);
  json last;
  {
    // Held only around the resumed run.
    const tovrin_mcp::test::NoFileAccessOverride as_a_user;
    last = run_job(dir, R"(,"resume":true)");
  }
  // Restores the journal's read permission before the final comparison.
  fs::permissions(done, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(last["finishReason"], "error");
  EXPECT_EQ(last["recentErrors"], json::array({"cannot read " + done + ": Permission denied"}));
  EXPECT_EQ(files_in(dir), before);
}

// The statistics written last: when they cannot be, the job ends as an
// error naming the file, not "finished".
TEST(CrawlJobs, StatisticsThatCannotBeWrittenEndTheJobAsAnError) {
  const tovrin_mcp::test::TempTree tree("crawl-jobs");
  const std::string dir = tree.base() + "/out";
  // The stats file is first written to stats.tmp- followed by the process id, so a directory at
  // that path blocks the write.
  const std::string temporary = dir + "/stats.tmp-" + std::to_string(::getpid());
  fs::create_directories(temporary);
  const json last = run_job(dir);
  EXPECT_EQ(last["finishReason"], "error");
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["recentErrors"].back(),
            "cannot write " + dir + "/stats.json: " + temporary + " is a directory, not a regular file");
  // The failed write leaves no stats.json behind.
  EXPECT_FALSE(fs::exists(dir + "/stats.json"));
}

TEST(CrawlJobs, StopsAndTheMissingRuntime) {
  const tovrin_mcp::test::TempTree tree("crawl-jobs");
  const auto without = test::make_service(small_cdp_browser());
  // A service made without an io executor refuses crawl jobs and registers none.
  EXPECT_EQ(crawl_start(without, config(R"(,"outputDir":")" + tree.base() + R"(/x")")).error(),
            "crawl jobs need the helper's runtime");
  EXPECT_TRUE(without.crawls().snapshots().empty());

  asio::io_context io;
  const auto service = test::make_service(small_cdp_browser(), io.get_executor());
  EXPECT_EQ(crawl_stop(service, "crawl-9").error(), "unknown crawl id: crawl-9");
  ASSERT_TRUE(crawl_start(service, config(R"(,"outputDir":")" + tree.base() + R"(/y")")));
  EXPECT_EQ(crawl_stop(service, "crawl-1").value()["stopping"], true);
  // Stopping a job that is already stopping answers the same way.
  EXPECT_EQ(crawl_stop(service, "crawl-1").value()["stopping"], true);
  io.run();
  const json last = service.crawls().job("crawl-1").value()->snapshot();
  EXPECT_EQ(last["running"], false);
  // After the job ends, running is false and stopping stays true.
  EXPECT_EQ(last["stopping"], true);
}

}  // namespace
}  // namespace tovrin_mcp::tool
