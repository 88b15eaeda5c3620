#include "crawl/job.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "crawl/tab.hpp"
#include "support/run_sync.hpp"
#include "support/temp_tree.hpp"
#include "support/wait.hpp"

namespace tovrin_mcp::crawl {
namespace {

using nlohmann::json;

TEST(CrawlJob, AFreshJobIsStartingAndRunning) {
  const Job job(1, "a-b-c", "/tmp/x/a-b-c");
  EXPECT_EQ(job.snapshot(), json({{"id", "crawl-1"},
                                  {"name", "a-b-c"},
                                  {"outputDir", "/tmp/x/a-b-c"},
                                  {"running", true},
                                  {"state", "starting"},
                                  {"stopping", false}}));
}

TEST(CrawlJob, StopAndFinish) {
  Job job(2, "n", "/d");
  job.store_snapshot(json({{"state", "running"}, {"frontier", 3}, {"id", "ignored"}}));
  EXPECT_EQ(job.snapshot()["frontier"], 3);
  EXPECT_EQ(job.snapshot()["id"], "crawl-2");  // the record's own keys win
  job.request_stop();
  job.request_stop();
  EXPECT_TRUE(job.snapshot()["stopping"]);
  EXPECT_TRUE(job.stop_signal().is_set());
  EXPECT_FALSE(job.finished());
  finish_job(job, json({{"state", "finished"}, {"finishReason", "stopped"}}));
  const json last = job.snapshot();
  EXPECT_EQ(last["running"], false);
  EXPECT_EQ(last["state"], "finished");
  EXPECT_EQ(last.count("frontier"), 0u);
  EXPECT_TRUE(job.done_signal().is_set());
}

TEST(CrawlJob, WhoeverSeesTheJobFinishedReadsTheFinalSnapshot) {
  for (int round = 0; round < 200; ++round) {
    Job job(1, "n", "/d");
    std::thread finisher([&] {
      job.store_snapshot(json({{"state", "running"}}));
      finish_job(job, json({{"state", "finished"}}));
    });
    while (!job.finished()) std::this_thread::yield();
    EXPECT_EQ(job.snapshot()["state"], "finished");
    finisher.join();
  }
}

TEST(CrawlRegistry, NumbersLookupsAndDirectories) {
  CrawlRegistry registry(std::nullopt);
  EXPECT_FALSE(registry.runtime().has_value());
  EXPECT_EQ(registry.job("crawl-1").error(), "unknown crawl id: crawl-1");
  EXPECT_EQ(registry.take_number(), 1u);
  EXPECT_EQ(registry.take_number(), 2u);

  auto first = std::make_shared<Job>(1, "a", "/out/a");
  ASSERT_TRUE(registry.add(first));
  EXPECT_EQ(registry.job("crawl-1").value(), first);
  // The same directory, however it is spelled, is taken while the job runs.
  EXPECT_TRUE(registry.writing_to("/out//a/"));
  EXPECT_FALSE(registry.writing_to("/out/b"));
  EXPECT_EQ(registry.add(std::make_shared<Job>(2, "a", "/out/./a")).error(),
            "a crawl is already writing to /out/./a; stop it or choose another outputDir");
  finish_job(*first, json::object());
  EXPECT_FALSE(registry.writing_to("/out/a"));
  ASSERT_TRUE(registry.add(std::make_shared<Job>(10, "a", "/out/a")));
  ASSERT_TRUE(registry.add(std::make_shared<Job>(3, "c", "/out/c")));
  std::vector<std::string> ids;
  for (const json& snapshot : registry.snapshots()) ids.push_back(snapshot["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"crawl-1", "crawl-10", "crawl-3"}));
}

TEST(CrawlRegistry, ADirectoryReachedThroughALinkIsTheSameDirectory) {
  const tovrin_mcp::test::TempTree tree("crawl-registry");
  const std::filesystem::path real = tree.path("real");
  std::filesystem::create_directories(real);
  std::filesystem::create_symlink(real, tree.path("link"));
  CrawlRegistry registry(std::nullopt);
  ASSERT_TRUE(registry.add(std::make_shared<Job>(1, "a", real)));
  EXPECT_TRUE(registry.writing_to(tree.path("link")));
  EXPECT_TRUE(registry.writing_to(std::filesystem::path(tree.path("link")) / ".." / "real"));
  EXPECT_FALSE(registry.writing_to(tree.path("other")));
  EXPECT_FALSE(registry.add(std::make_shared<Job>(2, "a", tree.path("link"))));
}

TEST(CrawlJob, WatchersOfTheEndAreWokenOnceWhileTheyLive) {
  Job job(1, "n", "/d");
  int woken = 0;
  auto alive = std::make_shared<int>(0);
  job.on_finish(alive, [&] { ++woken; });
  {
    auto gone = std::make_shared<int>(0);
    job.on_finish(gone, [&] { woken += 100; });
  }
  finish_job(job, json::object());
  EXPECT_EQ(woken, 1);
  job.on_finish(alive, [&] { ++woken; });  // after the end: at once
  EXPECT_EQ(woken, 2);
}

TEST(CrawlTab, RecordsAndEventQueue) {
  Tab tab;
  tab.set_target("T1");
  tab.set_session(TabSession{domain::Bytes16{1}, "01"});
  tab.set_page("https://a.test/");
  EXPECT_EQ(tab.target(), "T1");
  EXPECT_EQ(tab.session()->text, "01");
  EXPECT_EQ(tab.page(), "https://a.test/");
  tab.with_navigation([](Navigation& navigation) {
    navigation.docs.emplace_back();
    navigation.docs.back().request_id = "r1";
  });
  EXPECT_EQ(tab.with_navigation([](Navigation& navigation) { return navigation.docs.size(); }), 1u);

  // A consumer waiting for an event wakes on the next push.
  EventQueue& events = tab.events();
  std::optional<json> received;
  asio::io_context io;
  auto consumer = tovrin_mcp::test::start_on(io, [](EventQueue& queue, std::optional<json>& out) -> asio::awaitable<void> {
    co_await queue.wait_for_event();
    out = queue.try_pop();
  }(events, received));
  io.poll();  // the consumer now waits
  EXPECT_FALSE(received);
  events.push(json({{"method", "Page.loadEventFired"}}));
  io.run();
  consumer.get();
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["method"], "Page.loadEventFired");
  events.push(json(1));
  events.push(json(2));
  EXPECT_EQ(events.size(), 2u);
  tovrin_mcp::test::run_sync(events.wait_for_event());  // at once: events are queued
  events.clear();
  EXPECT_FALSE(events.try_pop());
}

}  // namespace
}  // namespace tovrin_mcp::crawl
