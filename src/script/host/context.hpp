#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "broker/error.hpp"
#include "browser/cancellation.hpp"
#include "browser/records/cdp.hpp"
#include "domain/ids.hpp"
#include "har/cdp_push.hpp"
#include "script/host.hpp"
#include "script/run_state.hpp"
#include "visual/visual_state.hpp"

// One call of the `browser` SDK as the host sees it: the request (family,
// operation, args), what the call carries besides it (the service, the run's
// state, the run id and the request's cancellation) and its outcome, a value
// for the script or one error text. The service is seen through HostServices,
// which the script library owns, so the library knows no tool.
namespace tovrin_mcp::background {
class CdpRoad;
}  // namespace tovrin_mcp::background
namespace tovrin_mcp::har {
class HarRegistry;
}  // namespace tovrin_mcp::har

namespace tovrin_mcp::script {

struct HostCallRequest {
  std::string family;
  std::string operation;
  nlohmann::json args;
};

// A value for the script (nothing for undefined), or the text of the Error
// the script's promise rejects with.
using HostOutcome = std::expected<HostValue, std::string>;

class HostServices;

// What a tool run for a script answered: its error flag, the text of its
// first text item (none when it has no text item) and its structured
// content (none when it has none).
struct ToolReply {
  bool is_error = false;
  std::optional<std::string> text;
  std::optional<nlohmann::json> structured;
};

struct HostCallContext {
  std::shared_ptr<HostServices> service;
  std::shared_ptr<RunState> state;
  // The run id, which is also the scope id of the run's raw CDP commands.
  domain::Bytes16 run_id{};
  // The calling request's cancellation, which every browser operation of
  // the call reads and records its terminal kind on.
  browser::CallContext call;
};

// Wakes everyone registered, once, when a background job ends. Waiters are
// called on the notifying thread, under the notice's lock: they must only
// post or set a flag.
class CompletionNotice {
 public:
  using Waiter = std::function<void()>;

  // Registers `waiter`; the id takes it back.
  [[nodiscard]] std::uint64_t subscribe(Waiter waiter);
  // After it returns, the waiter is never called.
  void unsubscribe(std::uint64_t id);
  // Calls every waiter registered so far once and forgets them.
  void notify_all();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;  // guarded by mutex_
};

// A crawl job as the host-call router uses it.
class CrawlJob {
 public:
  CrawlJob() = default;
  CrawlJob(const CrawlJob&) = delete;
  CrawlJob& operator=(const CrawlJob&) = delete;
  virtual ~CrawlJob() = default;

  // Set once, when the job's task has ended and its last snapshot is stored
  // (read with acquire ordering); the completion notice fires right after.
  [[nodiscard]] virtual bool finished() const = 0;
  [[nodiscard]] virtual CompletionNotice& completion() = 0;
  // The job's status object ("id", "running", counters, ...), or an error text.
  [[nodiscard]] virtual std::expected<nlohmann::json, std::string> snapshot() const = 0;
};

// What a family answers when the HostServices does not provide the part of
// the service it needs (the server's own provides every part).
[[nodiscard]] std::string not_built(std::string_view family);

// The broker's own text for `kind` (a browser kind's own text unprefixed),
// as the calls that do not use the agent's failure texts report a failure.
[[nodiscard]] std::string broker_error_text(broker::BrokerError kind);

// What the SDK's browser calls go through: the broker, the connection's tool
// context, and the agent's text for each failure kind.
struct BrowserAccess {
  broker::Broker& broker;
  boundary::ToolContext& tools;
  std::string_view (*failure_text)(broker::BrokerError kind);
};

// What the visual SDK calls work with: the browser road (as BrowserAccess),
// the connection's visual state and its event push.
struct VisualAccess {
  broker::Broker& broker;
  boundary::ToolContext& tools;
  visual::VisualState& state;
  har::CdpPush& push;
  std::string_view (*failure_text)(broker::BrokerError kind);
};

// What SDK calls reach of the service. Everything but the gate flag has a
// default: the router for dispatch, no browser (the families that need one
// answer not_built), and crawl and HAR calls that answer not_built.
class HostServices {
 public:
  HostServices() = default;
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;
  virtual ~HostServices() = default;

  // Opens the gated families and SDK members.
  [[nodiscard]] virtual bool unrestricted() const = 0;

  // One SDK call: by default the host-call router (host/router.hpp). `ctx`
  // outlives the call.
  [[nodiscard]] virtual asio::awaitable<HostOutcome> host_dispatch(const HostCallContext& ctx,
                                                                   HostCallRequest request);

  // The browser behind the service, or none; what it refers to lives as long
  // as the service.
  [[nodiscard]] virtual std::optional<BrowserAccess> browser_access() const { return std::nullopt; }
  // The visual tooling of the connection, or none (its calls then answer
  // not_built); what it refers to lives as long as the service.
  [[nodiscard]] virtual std::optional<VisualAccess> visual_access() const { return std::nullopt; }

  // ---- Crawl jobs ----------------------------------------------------------
  // Starts a job with `config` (null when absent): its description, or an
  // error text.
  [[nodiscard]] virtual std::expected<nlohmann::json, std::string> crawl_start(nlohmann::json config);
  // The job with this id, or "unknown crawl id: {}".
  [[nodiscard]] virtual std::expected<std::shared_ptr<CrawlJob>, std::string> crawl_job(
      const std::string& id);
  // Sets the job's stop flag, wakes its waiters and gives its snapshot; or
  // "unknown crawl id: {}".
  [[nodiscard]] virtual std::expected<nlohmann::json, std::string> crawl_stop(const std::string& id);
  // One snapshot per job, in any order; the first failing snapshot's text.
  [[nodiscard]] virtual std::expected<std::vector<nlohmann::json>, std::string> crawl_snapshots();

  // ---- HAR recordings ------------------------------------------------------
  // The service's recordings, or null (the calls then answer not_built); it
  // lives as long as the service.
  [[nodiscard]] virtual har::HarRegistry* har_registry() const { return nullptr; }
  // The browser road of a new recording: it holds what it needs of the
  // service and a call context of its own, since the recording outlives the
  // run. Null without a browser.
  [[nodiscard]] virtual std::shared_ptr<background::CdpRoad> background_road() const { return nullptr; }

  // ---- Pages and raw CDP ---------------------------------------------------
  // Each answers not_built of its family unless the service provides it.
  //
  // The canonical tool `name` with `args`, run through the tool router as an
  // MCP tools/call runs it, in the call's cancellation: its reply; or the
  // text of an unknown tool ("unknown canonical tool: {}"), of the run tool
  // ("browser.run cannot call itself") or of a protocol error.
  [[nodiscard]] virtual asio::awaitable<std::expected<ToolReply, std::string>> run_tool(
      const HostCallContext& ctx, std::string name, nlohmann::json args);
  // The page id the connection's page registry has for `tab`, read under the
  // session lock only; none when the tab is not registered.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::optional<std::uint64_t>, std::string>> page_for_tab(
      const HostCallContext& ctx, domain::TabRef tab);
  // Page code as it is (not wrapped) on `page` with a browser deadline.
  [[nodiscard]] virtual asio::awaitable<HostOutcome> evaluate_page(const HostCallContext& ctx,
                                                                   std::uint32_t page, std::string code,
                                                                   std::uint32_t timeout_ms);
  // The CDP target id of the tab behind `page`, read in the visual tooling's
  // persistent scope; or a failure text.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::string, std::string>> page_target_id(
      const HostCallContext& ctx, std::uint32_t page);
  // A checked raw CDP request in the run's scope: the command's result, or
  // "CDP error: {}", or the failure text (the scope-limit marker for a
  // browser resource limit).
  [[nodiscard]] virtual asio::awaitable<HostOutcome> send_cdp(const HostCallContext& ctx,
                                                              browser::CdpRequest request);
  // A raw CDP command for the tab behind `page`, params as JSON text; the
  // page's generation is updated with the one the browser reported.
  [[nodiscard]] virtual asio::awaitable<HostOutcome> send_cdp_for_page(const HostCallContext& ctx,
                                                                       std::uint32_t page, std::string method,
                                                                       std::string params_json);
};

}  // namespace tovrin_mcp::script
