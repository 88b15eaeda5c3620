/*
 * Support for page-tool tests: builders for scripted browser answers, a scripted browser that
 * records one line per page operation, and a fixture that runs tool calls through the router on
 * its own io_context. PageBrowser adds a note before delegating each call to FakeBrowser's queued
 * answer, and it can pause the next snapshot until release() is called. PageToolTest binds page 1
 * at construction and runs every registry access and tool call synchronously on io_. Tests queue
 * answers on browser_, call tools, then check asked(), generation() or latest(), and reply texts
 * against the constants at the end.
 */
#pragma once

// The page tools through the router, over a real broker and tool context,
// with a scripted browser that also notes what each page operation was asked
// and can hold a snapshot until the test releases it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include "domain/json.hpp"

#include "async/signal.hpp"
#include "support/fake_browser.hpp"
#include "support/run_sync.hpp"
#include "tool/router.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool::test {

// Only the first and last bytes are set and the rest stay zero. act records id[15], so a recorded
// line shows the n given here.
inline browser::SnapshotId snapshot_id(std::uint8_t n) {
  browser::SnapshotId id{};
  id[0] = 0x5a;
  id[15] = n;
  return id;
}

inline browser::AxSnapshotSuccess snapshot_answer(std::uint32_t generation, std::string text,
                                                  std::uint32_t references, std::uint8_t id = 1) {
  // total_length is taken before the text is moved, since a moved-from string's size can no longer
  // be relied on. reference_count decides which eN references the tools accept.
  browser::AxSnapshotSuccess s;
  s.url = "https://p.test/";
  s.title = "P";
  s.total_length = text.size();
  s.text = std::move(text);
  s.snapshot_id = snapshot_id(id);
  s.generation = generation;
  s.reference_count = references;
  s.mode = 1;
  return s;
}

inline browser::ContentReadSuccess content_answer(std::uint32_t generation, std::string content) {
  browser::ContentReadSuccess c;
  // As in snapshot_answer, the length is read before the move.
  c.total_length = content.size();
  c.content = std::move(content);
  c.generation = generation;
  return c;
}

inline browser::TabRecord tab_record(std::uint8_t n, std::uint32_t generation) {
  browser::TabRecord r;
  r.url = "https://p.test/";
  // tab(n) is the service fixture's tab builder, so a record matches the tab bound for the same n.
  r.tab = tab(n);
  r.generation = generation;
  r.ownership = 3;
  return r;
}

inline browser::NavigationSuccess navigation_answer(std::uint32_t generation, std::string url) {
  browser::NavigationSuccess n;
  n.url = std::move(url);
  n.generation = generation;
  n.level = 3;
  return n;
}

inline browser::ActOutcome act_answer(std::uint32_t generation) {
  browser::ActOutcome o;
  o.generation = generation;
  return o;
}

// What a page operation was asked besides its tab and generation, one line
// per call: "snapshot mode=1 depth=100", "read kind=1 options=3 selector=#x",
// "navigate kind=1 level=3 url=...", "wait condition=2 timeout=5 time=0
// text=hi", "act kind=2 fields=e3=a snapshot=1".
class PageBrowser : public tovrin_mcp::test::FakeBrowser {
 public:
  // While set, snapshots wait for release() before they answer.
  std::atomic<bool> hold{false};
  // Wakes a snapshot waiting in snapshot_ax.
  void release() { released_.set(); }
  // Lets a test wait until a snapshot is actually paused before it acts and calls release().
  [[nodiscard]] bool holding() const { return holding_.load(); }

  [[nodiscard]] std::vector<std::string> asked() const {
    // Returns a copy taken under the lock, so callers never see the vector while it grows.
    const std::lock_guard lock(mutex_);
    return asked_;
  }

  browser::BrowserTask<browser::AxSnapshotSuccess> snapshot_ax(const browser::CallContext& ctx,
                                                               domain::TabRef t, std::uint32_t generation,
                                                               std::uint8_t mode,
                                                               std::uint8_t depth) override {
    // The call is noted before any pause, so a held snapshot already appears in asked().
    note("snapshot mode=" + std::to_string(mode) + " depth=" + std::to_string(depth));
    // exchange(false) clears the flag as it reads it, so one setting of hold pauses exactly one
    // snapshot.
    if (hold.exchange(false)) {
      holding_ = true;
      co_await released_.wait();
      holding_ = false;
    }
    co_return co_await FakeBrowser::snapshot_ax(ctx, t, generation, mode, depth);
  }

  browser::BrowserTask<browser::ContentReadSuccess> read_content(const browser::CallContext& ctx,
                                                                 domain::TabRef t, std::uint32_t generation,
                                                                 std::uint8_t kind, std::uint8_t options,
                                                                 std::string selector) override {
    note("read kind=" + std::to_string(kind) + " options=" + std::to_string(options) +
         " selector=" + selector);
    co_return co_await FakeBrowser::read_content(ctx, t, generation, kind, options, std::move(selector));
  }

  browser::BrowserTask<browser::NavigationSuccess> commit_navigation(const browser::CallContext& ctx,
                                                                     domain::TabRef t,
                                                                     std::uint32_t generation,
                                                                     std::uint8_t kind, std::uint8_t level,
                                                                     std::string url) override {
    note("navigate kind=" + std::to_string(kind) + " level=" + std::to_string(level) + " url=" + url);
    co_return co_await FakeBrowser::commit_navigation(ctx, t, generation, kind, level, std::move(url));
  }

  browser::BrowserTask<browser::WaitOutcome> wait_for_condition(const browser::CallContext& ctx,
                                                                domain::TabRef t, std::uint32_t generation,
                                                                browser::WaitCondition condition,
                                                                std::uint32_t timeout_ms,
                                                                std::uint32_t duration_ms,
                                                                std::string text) override {
    note("wait condition=" + std::to_string(static_cast<int>(condition)) +
         " timeout=" + std::to_string(timeout_ms) + " time=" + std::to_string(duration_ms) + " text=" + text);
    co_return co_await FakeBrowser::wait_for_condition(ctx, t, generation, condition, timeout_ms, duration_ms,
                                                       std::move(text));
  }

  browser::BrowserTask<browser::ActOutcome> act(const browser::CallContext& ctx, domain::TabRef t,
                                                std::uint32_t generation, browser::SnapshotId id,
                                                browser::Act request) override {
    // kind is the variant's index plus 1, so the first Act alternative records kind=1. Fill
    // requests also list each field as eN=value followed by ";".
    std::string line = "act kind=" + std::to_string(request.index() + 1);
    if (const auto* fill = std::get_if<browser::act::Fill>(&request)) {
      line += " fields=";
      for (const auto& field : fill->fields)
        line += "e" + std::to_string(field.ref) + "=" + field.value + ";";
    }
    // Only the id's last byte is recorded, which matches the n given to snapshot_id.
    line += " snapshot=" + std::to_string(id[15]);
    note(line);
    co_return co_await FakeBrowser::act(ctx, t, generation, id, std::move(request));
  }

 private:
  void note(std::string line) {
    const std::lock_guard lock(mutex_);
    asked_.push_back(std::move(line));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::atomic<bool> holding_{false};
  async::Signal released_;
};

class PageToolTest : public ::testing::Test {
 protected:
  // Page 1 is tab 1 at generation 5, unless a test binds otherwise.
  PageToolTest() { bind(1, tab(1), 5); }

  // A failing ASSERT inside the lambda returns only from the lambda; gtest still records the
  // failure. With no generation, the page is bound by plain bind.
  void bind(boundary::PageId page, domain::TabRef t, std::optional<std::uint32_t> generation) {
    with_registry([&](boundary::PageRegistry& registry) {
      if (generation) {
        ASSERT_TRUE(registry.bind_with_generation(page, t, *generation).has_value());
      } else {
        ASSERT_TRUE(registry.bind(page, t).has_value());
      }
    });
  }

  template <typename F>
  void with_registry(F&& f) {
    auto& tools = service_.tool_context();
    // Each access waits for the compatibility session on io_ and finishes before returning.
    tovrin_mcp::test::run_sync(io_, [&]() -> asio::awaitable<void> {
      auto session = co_await tools.compatibility();
      f(session->registry());
    }());
  }
  template <typename F>
  void with_session(F&& f) {
    auto& tools = service_.tool_context();
    tovrin_mcp::test::run_sync(io_, [&]() -> asio::awaitable<void> {
      auto session = co_await tools.compatibility();
      f(*session);
    }());
  }

  // Read back through the registry, so the value reflects what the tools left.
  std::optional<std::uint32_t> generation(boundary::PageId page) {
    std::optional<std::uint32_t> out;
    with_registry([&](boundary::PageRegistry& r) { out = r.generation(page); });
    return out;
  }
  std::optional<boundary::LatestSnapshot> latest() {
    std::optional<boundary::LatestSnapshot> out;
    with_registry([&](boundary::PageRegistry& r) { out = r.latest_snapshot(); });
    return out;
  }

  // Returns an awaitable so that a test can start calls itself on io_, for instance one held in a
  // snapshot.
  asio::awaitable<ToolOutcome> call_async(std::string tool, nlohmann::json arguments) {
    ToolArguments args{std::move(arguments), {}};
    const browser::CallContext ctx{browser::BrowserCancellation::create()};
    co_return co_await call_tool(service_, std::move(tool), std::move(args), ctx);
  }

  ToolOutcome call(std::string tool, nlohmann::json arguments) {
    return tovrin_mcp::test::run_sync(io_, call_async(std::move(tool), std::move(arguments)));
  }

  // The text of a tool result, failing the test for a JSON-RPC error.
  static std::string text_of(const ToolOutcome& outcome) {
    if (!outcome) {
      ADD_FAILURE() << "JSON-RPC error " << outcome.error().message;
      return {};
    }
    // Assumes the first content item is text; std::get throws otherwise.
    if (outcome->content.empty()) return {};
    return std::get<mcp::TextContent>(outcome->content.front()).text;
  }
  // A JSON-RPC error counts as not an error result.
  static bool is_error(const ToolOutcome& outcome) { return outcome && outcome->is_error.value_or(false); }

  // Declared before browser_ and service_, so io_ is built first and destroyed last.
  asio::io_context io_;
  std::shared_ptr<PageBrowser> browser_ = std::make_shared<PageBrowser>();
  TovrinMcpService service_ = make_service(browser_);
};

// These match the tools' replies word for word.
inline constexpr std::string_view kStaleText = "reference is stale; snapshot the page again before acting";
inline constexpr std::string_view kUnknownPageText =
    "page id is stale or unknown; call tabs list and use a current page id";
inline constexpr std::string_view kChangedText = "page changed during read; retry";

}  // namespace tovrin_mcp::tool::test
