/*
 * Tests pushing CDP events as notifications and how that interacts with polling, over a scripted
 * browser whose service coroutines run on a dedicated io thread. The fixture starts that thread in
 * its constructor and installs a sink that stores each notification's params under a mutex, so the
 * main thread can read them while pumps keep running. The subscribe, unsubscribe and events
 * helpers each block until their coroutine finishes on the io context. The tests check three
 * things: polling is refused during a subscription, pump batches reach the sink, and a failed
 * first configuration leaves no subscription but keeps its prefixes.
 */
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "background/cdp_road.hpp"
#include "support/cdp_browser.hpp"
#include "support/wait.hpp"
#include "tool/cdp_events.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// The service over a scripted browser, its pumps on one io thread, and a
// sink that keeps what it is sent.
class CdpEventsTest : public ::testing::Test {
 protected:
  // The thread starts in the body, after every member exists, including the work guard that keeps
  // io_.run() from returning while no handler is queued.
  CdpEventsTest() {
    thread_ = std::thread([this] { io_.run(); });
    // keep stores the params and reports true, so every batch the service pushes lands in sent_.
    service_.cdp_push().set_sink_if_absent([this](Json params) { return keep(std::move(params)); });
  }
  ~CdpEventsTest() override {
    // A pump still running ends with the io thread.
    work_.reset();
    // stop() makes run() return even if a pump is still suspended or queued, so the join below
    // cannot wait forever.
    io_.stop();
    thread_.join();
  }

  // Blocks the calling thread until the task completes on io_, with a 60 s limit.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return tovrin_mcp::test::await_on(io_, std::move(task), 60s);
  }
  std::expected<Json, std::string> events(Json options) { return run(visual_events(service_, {}, std::move(options))); }
  std::expected<Json, std::string> subscribe(Json options) { return run(push_subscribe(service_, std::move(options))); }
  Json unsubscribe() { return run(push_unsubscribe(service_)); }
  // Returns a copy taken under the lock, so the caller gets a stable snapshot while the io thread
  // may still append.
  std::vector<Json> notifications() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

  std::shared_ptr<tovrin_mcp::test::CdpBrowser> browser_ = std::make_shared<tovrin_mcp::test::CdpBrowser>();
  // Concurrency hint 1 matches the single thread that runs this context.
  asio::io_context io_{1};
  // Declared after io_ so that the executor it is given already exists.
  TovrinMcpService service_ = test::make_service(browser_, io_.get_executor());

 private:
  asio::awaitable<bool> keep(Json params) {
    const std::lock_guard lock(mutex_);
    sent_.push_back(std::move(params));
    co_return true;
  }

  // Engaged from construction and held in an optional so the destructor can release it before
  // stopping the context.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Json> sent_;
};

TEST_F(CdpEventsTest, PollingIsRefusedWhileAPumpRunsAndUsesItsPrefixesAfterwards) {
  auto started = subscribe(Json{{"methods", {"Network."}}, {"pollMs", 5}});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, (Json{{"methods", {"Network."}},
                            {"notification", "notifications/tovrin/cdpEvents"},
                            {"subscribed", true}}));
  // Index 1 configures the subscribed prefixes and index 2 is the pump's first drain, which asks
  // for har::kDrainMaxEvents events.
  const auto first = browser_->sent();
  ASSERT_GE(first.size(), 3U);
  EXPECT_EQ(first[1].method, "TovrinMcp.configureEvents");
  EXPECT_EQ(first[1].params, (Json{{"methods", {"Network."}}}));
  EXPECT_EQ(first[2].params, (Json{{"max", har::kDrainMaxEvents}}));

  // With null options, polling is refused while a pump owns the event stream, and the error names
  // the unsubscribe call.
  auto refused = events(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "CDP events are being pushed as notifications/tovrin/cdpEvents; call browser.persistent.unsubscribe() "
            "before polling with events()");

  // The first unsubscribe reports the prefixes it stopped; the second has nothing to stop, so
  // stopped is null.
  EXPECT_EQ(unsubscribe(), (Json{{"stopped", {"Network."}}, {"subscribed", false}}));
  EXPECT_EQ(unsubscribe(), (Json{{"stopped", nullptr}, {"subscribed", false}}));
  // Clears the recorded methods so the next check sees only the poll's commands.
  browser_->take_methods();
  auto polled = events(nullptr);
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_EQ(browser_->take_methods(), (Strings{"Target.getTargets", "TovrinMcp.drainEvents"}));
  // A poll without options drains at most 500 events.
  EXPECT_EQ(browser_->sent().back().params, (Json{{"max", 500}}));
  EXPECT_TRUE(notifications().empty());  // no batch was worth sending
}

TEST_F(CdpEventsTest, ThePumpSendsTheBrowsersEventsLessRemaining) {
  const Json loaded{{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 1.5}}}, {"sessionId", "AB"}};
  // The first queued drain is empty and produces no notification; the second carries one event and
  // one dropped, and becomes the only notification.
  browser_->queue("TovrinMcp.drainEvents", {Json{{"dropped", 0}, {"events", Json::array()}, {"remaining", 0}}, {}});
  browser_->queue("TovrinMcp.drainEvents", {Json{{"dropped", 1}, {"events", {loaded}}, {"remaining", 0}}, {}});
  ASSERT_TRUE(subscribe(Json{{"methods", {"Page."}}}).has_value());
  // Waits until the io thread's pump has delivered at least one batch.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return !notifications().empty(); }));
  EXPECT_EQ(unsubscribe()["stopped"], Json{"Page."});
  // The notification keeps dropped and events, leaves out remaining, and adds scopeRebuilt as
  // false.
  const std::vector<Json> expected{Json{{"dropped", 1}, {"events", {loaded}}, {"scopeRebuilt", false}}};
  EXPECT_EQ(notifications(), expected);
}

TEST_F(CdpEventsTest, AFailedFirstDrainLeavesNoSubscription) {
  // The number 5 in methods makes validation fail before any command reaches the browser.
  auto bad = subscribe(Json{{"methods", {"Network.", 5}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "methods must be non-empty event-name prefixes such as 'Fetch.' or 'Network.responseReceived'");
  EXPECT_TRUE(browser_->sent().empty());

  // A "wasn't found" protocol error on configureEvents is reported as needing a newer build, not
  // as the raw CDP error.
  browser_->queue_error("TovrinMcp.configureEvents", "'TovrinMcp.configureEvents' wasn't found");
  auto old_build = subscribe(Json{{"methods", {"Network."}}});
  ASSERT_FALSE(old_build.has_value());
  EXPECT_EQ(old_build.error(), "CDP event buffering needs a newer Tovrin build");
  // The failed subscribe left no pump, so there is nothing to stop.
  EXPECT_EQ(unsubscribe(), (Json{{"stopped", nullptr}, {"subscribed", false}}));
  // The prefixes of the failed subscribe are remembered.
  browser_->take_methods();
  ASSERT_TRUE(events(Json::object()).has_value());
  // The poll's second-to-last command configures the prefixes of the failed subscribe; the drain
  // is the last one.
  EXPECT_EQ(browser_->sent().at(browser_->sent().size() - 2).params, (Json{{"methods", {"Network."}}}));
}

}  // namespace
}  // namespace tovrin_mcp::tool
