#pragma once

// One HostServices for the tests of the host-call router and its families,
// configured by each test: the unrestricted flag, page tools, evaluation and
// raw CDP answered and recorded (`serve_pages`), crawl jobs the test holds,
// a HAR registry, and the visual tooling (over a broker and a scripted
// browser from `script_browser`, or over what the test sets in `visual`).
// What a test does not configure answers as HostServices does.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "domain/json.hpp"

#include "har/cdp_push.hpp"
#include "script/host/context.hpp"
#include "support/fake_browser.hpp"
#include "visual/visual_state.hpp"

namespace tovrin_mcp::broker {
class Broker;
}

namespace tovrin_mcp::boundary {
class ToolContext;
}

namespace tovrin_mcp::script::test {

struct ToolCallSeen {
  std::string name;
  nlohmann::json args;
  friend bool operator==(const ToolCallSeen&, const ToolCallSeen&) = default;
};

struct EvaluateSeen {
  std::uint32_t page;
  std::string code;
  std::uint32_t timeout_ms;
  friend bool operator==(const EvaluateSeen&, const EvaluateSeen&) = default;
};

// A crawl job whose state the test sets; with `finish_on_wait` it finishes,
// from another thread, as soon as a wait looks at its completion notice.
class FakeCrawlJob final : public CrawlJob {
 public:
  explicit FakeCrawlJob(std::string id, bool finished = false);
  ~FakeCrawlJob() override;

  bool finish_on_wait = false;
  std::atomic<bool> stopped{false};

  [[nodiscard]] bool finished() const override;
  CompletionNotice& completion() override;
  // {"id", "running", "stopping"}.
  [[nodiscard]] std::expected<nlohmann::json, std::string> snapshot() const override;
  void finish();

 private:
  std::string id_;
  std::atomic<bool> finished_;
  CompletionNotice notice_;
  std::thread finisher_;
};

class FakeHostServices final : public HostServices {
 public:
  FakeHostServices();
  ~FakeHostServices() override;

  bool open = true;
  [[nodiscard]] bool unrestricted() const override { return open; }

  // ---- Pages, evaluation and raw CDP (with `serve_pages`) -------------------
  // Every tool answers `reply` (or the reply set for its name) and is
  // recorded; listing tabs registers `registered_by_list`; evaluation and
  // raw CDP are recorded and answer "evaluated", "sent" and "sent to page".
  bool serve_pages = false;
  ToolReply reply{false, "the text", nlohmann::json{{"structured", true}}};
  std::map<std::string, ToolReply> replies;
  std::vector<ToolCallSeen> tools;
  // Tab keys the registry knows.
  std::map<domain::TabRef, std::uint64_t> registry;
  std::map<domain::TabRef, std::uint64_t> registered_by_list;
  int registry_reads = 0;
  std::vector<EvaluateSeen> evaluations;
  std::vector<browser::CdpRequest> cdp;
  std::vector<std::tuple<std::uint32_t, std::string, std::string>> page_cdp;
  // Target ids by page; a page without one fails its lookup.
  std::map<std::uint32_t, std::string> target_ids;
  std::vector<std::uint32_t> target_lookups;

  asio::awaitable<std::expected<ToolReply, std::string>> run_tool(const HostCallContext& ctx, std::string name,
                                                                  nlohmann::json args) override;
  asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> page_for_tab(
      const HostCallContext& ctx, domain::TabRef tab) override;
  asio::awaitable<HostOutcome> evaluate_page(const HostCallContext& ctx, std::uint32_t page, std::string code,
                                             std::uint32_t timeout_ms) override;
  asio::awaitable<std::expected<std::string, std::string>> page_target_id(const HostCallContext& ctx,
                                                                          std::uint32_t page) override;
  asio::awaitable<HostOutcome> send_cdp(const HostCallContext& ctx, browser::CdpRequest request) override;
  asio::awaitable<HostOutcome> send_cdp_for_page(const HostCallContext& ctx, std::uint32_t page,
                                                 std::string method, std::string params_json) override;

  // ---- Crawl jobs ------------------------------------------------------------
  // `start` records its config and answers {"started": config}; the others
  // work on `jobs`, and the list adds `extra_snapshots` first.
  std::map<std::string, std::shared_ptr<FakeCrawlJob>> jobs;
  std::vector<nlohmann::json> started;
  std::vector<nlohmann::json> extra_snapshots;

  std::expected<nlohmann::json, std::string> crawl_start(nlohmann::json config) override;
  std::expected<std::shared_ptr<CrawlJob>, std::string> crawl_job(const std::string& id) override;
  std::expected<nlohmann::json, std::string> crawl_stop(const std::string& id) override;
  std::expected<std::vector<nlohmann::json>, std::string> crawl_snapshots() override;

  // ---- HAR recordings ----------------------------------------------------------
  std::shared_ptr<har::HarRegistry> hars;
  [[nodiscard]] har::HarRegistry* har_registry() const override { return hars.get(); }

  // ---- Visual tooling --------------------------------------------------------------
  // Set with emplace (the access holds references).
  std::optional<VisualAccess> visual;
  [[nodiscard]] std::optional<VisualAccess> visual_access() const override { return visual; }

  // Sets `visual` to a broker with the unrestricted development policy over
  // `fake`, with a visual state and an event push of its own; every failure
  // kind reads `kBrokerFailure`.
  static constexpr std::string_view kBrokerFailure = "the browser failed";
  void script_browser();
  std::shared_ptr<tovrin_mcp::test::FakeBrowser> fake;
  std::unique_ptr<visual::VisualState> state;
  std::unique_ptr<har::CdpPush> push;

 private:
  std::shared_ptr<broker::Broker> broker_;
  std::unique_ptr<boundary::ToolContext> tools_;
};

// Runs `request` through the host-call router on a loop of its own, in a new
// run with `run_id`, and gives its outcome (a failure of the test when the
// call threw).
[[nodiscard]] HostOutcome dispatch_now(std::shared_ptr<HostServices> services, HostCallRequest request,
                                       domain::Bytes16 run_id = domain::Bytes16{1});

}  // namespace tovrin_mcp::script::test
