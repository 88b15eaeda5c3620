/*
 * StructuresBrowser records each tab-group request, windows call and history size under one mutex,
 * then hands the call on to FakeBrowser's scripted answer. StructuresTest owns one such browser
 * and a TovrinMcpService built over it. Tests drive a tool through call(), which runs the router
 * to completion and folds either outcome into JSON. They then inspect the recorded requests, and
 * the session's page registry through with_session, bind_pages and resolve. text_result, failure
 * and invalid build the three shapes a call's answer can take.
 */
#pragma once

// Calls of the tools that work on the browser's own structures (tab groups,
// windows, history, the session name), through the router, against a
// scripted browser that also keeps the requests it was given.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "domain/json.hpp"

#include "tool/router.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool::test {

class StructuresBrowser : public tovrin_mcp::test::FakeBrowser {
 public:
  // One entry per development_windows call, holding the kind and window id exactly as passed.
  struct WindowsCall {
    browser::WindowsRequestKind kind;
    std::int64_t window_id;
  };

  // Each accessor returns a copy taken under the lock, so a test can keep checking it while
  // further calls append.
  std::vector<browser::TabGroupRequest> group_requests() const {
    const std::lock_guard lock(mutex_);
    return group_requests_;
  }
  std::vector<WindowsCall> windows_calls() const {
    const std::lock_guard lock(mutex_);
    return windows_calls_;
  }
  std::vector<std::uint16_t> history_sizes() const {
    const std::lock_guard lock(mutex_);
    return history_sizes_;
  }

  // The request is logged before the base call is awaited, so it is recorded even when the
  // scripted answer is a failure.
  browser::BrowserTask<browser::TabGroupsSuccess> development_tab_groups(
      const browser::CallContext& ctx, browser::TabGroupRequest request) override {
    {
      const std::lock_guard lock(mutex_);
      group_requests_.push_back(request);
    }
    // The log has already taken its own copy, so the request can be moved on to the base.
    co_return co_await FakeBrowser::development_tab_groups(ctx, std::move(request));
  }
  browser::BrowserTask<browser::WindowsSuccess> development_windows(const browser::CallContext& ctx,
                                                                    browser::WindowsRequestKind kind,
                                                                    std::int64_t window_id) override {
    {
      const std::lock_guard lock(mutex_);
      windows_calls_.push_back({kind, window_id});
    }
    co_return co_await FakeBrowser::development_windows(ctx, kind, window_id);
  }
  browser::BrowserTask<std::vector<browser::HistoryEntry>> history_query(const browser::CallContext& ctx,
                                                                         std::uint16_t max_results) override {
    {
      const std::lock_guard lock(mutex_);
      history_sizes_.push_back(max_results);
    }
    co_return co_await FakeBrowser::history_query(ctx, max_results);
  }

 private:
  // Mutable so the const accessors can lock it. It guards all three logs.
  mutable std::mutex mutex_;
  std::vector<browser::TabGroupRequest> group_requests_;
  std::vector<WindowsCall> windows_calls_;
  std::vector<std::uint16_t> history_sizes_;
};

// A successful MCP tool result: one text content item, isError false, and the structured content
// alongside it.
inline nlohmann::json text_result(const std::string& text, nlohmann::json structured) {
  return {{"content", {{{"type", "text"}, {"text", text}}}},
          {"isError", false},
          {"structuredContent", std::move(structured)}};
}

// A tool-level failure: isError is true and there is no structuredContent key.
inline nlohmann::json failure(std::string_view text) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

class StructuresTest : public ::testing::Test {
 protected:
  // The tool's answer: its result as MCP writes it, or {"error": {...}}.
  nlohmann::json call(std::string_view tool, nlohmann::json arguments) {
    ToolArguments args{std::move(arguments), {}};
    // Each call gets a fresh cancellation, so no call can be cancelled by another.
    const browser::CallContext ctx{browser::BrowserCancellation::create()};
    // run_sync blocks until the router's coroutine has finished.
    auto outcome = tovrin_mcp::test::run_sync(call_tool(service_, std::string(tool), std::move(args), ctx));
    // A protocol error, such as refused arguments with code -32602, comes back as {"error":
    // {...}}. It is kept apart from a tool result whose isError is true.
    if (!outcome) return {{"error", {{"code", outcome.error().code}, {"message", outcome.error().message}}}};
    return mcp::to_json(*outcome);
  }

  // Runs `work` on the connection's session under its lock.
  template <typename Work>
  void with_session(Work&& work) {
    // The guard is held until work returns.
    auto guard = tovrin_mcp::test::run_sync(service_.tool_context().compatibility());
    std::forward<Work>(work)(*guard);
  }

  // Binds page ids 1, 2, ... to the tabs given, in order.
  void bind_pages(std::initializer_list<std::uint8_t> tabs) {
    with_session([&](boundary::CompatibilitySession& session) {
      // A failed ASSERT returns only from this lambda, so the remaining tabs stay unbound while
      // the test goes on.
      for (const std::uint8_t n : tabs) ASSERT_TRUE(session.registry().upsert(tab(n)).has_value());
    });
  }

  // Empty when the id was never bound or has been retired.
  std::optional<domain::TabRef> resolve(boundary::PageId page) {
    std::optional<domain::TabRef> tab;
    with_session([&](boundary::CompatibilitySession& session) { tab = session.registry().resolve(page); });
    return tab;
  }

  // browser_ is declared before service_, so it is already built when service_ is made from it.
  std::shared_ptr<StructuresBrowser> browser_ = std::make_shared<StructuresBrowser>();
  TovrinMcpService service_ = make_service(browser_);
};

// The shape call() gives a refused argument set: JSON-RPC invalid params, -32602, with the generic
// message unless another is given.
inline nlohmann::json invalid(std::string_view message = "invalid tool arguments") {
  return {{"error", {{"code", -32602}, {"message", message}}}};
}

}  // namespace tovrin_mcp::tool::test
