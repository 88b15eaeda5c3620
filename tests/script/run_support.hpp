#pragma once

// Running scripts in tests: an engine on the test thread, runs on threads of
// their own with their answers delivered to the test, gates that hold a
// coroutine until the test opens them, and a test-only asynchronous host
// function "__testCall" built on them.

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "script/engine.hpp"
#include "script/run.hpp"

namespace tovrin_mcp::script::test {

// How long a test waits for a run's answer or another event before it takes
// the run for hung. Only a hang meets it: a run that ends at its own
// deadline (60 s by default, 100 s at most here) answers well before,
// however busy the machine, and a test that hangs still fails with its
// message before ctest's time-out (300 s) ends it.
inline constexpr std::chrono::seconds kHangBound{240};

// What a run answers when its code returns `value`: {"ok": true, "value": value}.
[[nodiscard]] nlohmann::json ok(nlohmann::json value);

// A runtime and context on the calling thread, with the run limits.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  [[nodiscard]] Runtime& runtime() { return *runtime_; }
  [[nodiscard]] JSContext* ctx() const { return context_->get(); }
  // Evaluates and drains the jobs.
  [[nodiscard]] std::expected<Value, std::string> eval(const std::string& code);
  // What `body`, run as the body of a function, returns, as JSON.stringify
  // writes it (null for undefined); drains the jobs.
  [[nodiscard]] std::expected<nlohmann::json, std::string> json(const std::string& body);

 private:
  std::optional<Runtime> runtime_;
  std::optional<Context> context_;
};

// Holds every coroutine that waits on it until open() is called, from any
// thread. A wait that is cancelled ends at once, answering false.
class Gate {
 public:
  void open();
  [[nodiscard]] asio::awaitable<bool> wait();
  // Coroutines that have reached wait() so far.
  [[nodiscard]] int arrived() const { return arrived_.load(); }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    asio::steady_timer* timer;
  };
  std::mutex mutex_;
  bool open_ = false;
  std::vector<Waiter> waiters_;
  std::atomic<int> arrived_{0};
};

class Gates {
 public:
  Gate& operator[](const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Gate>> gates_;
};

// What the test host calls went through.
struct HostProbe {
  std::atomic<int> entered{0};  // calls that got past the host tracker
  std::atomic<int> ended{0};    // of those, calls whose coroutine has ended (answered, cancelled or dropped)
  // Runs on the run thread as each call has entered the tracker; set it
  // before the run starts.
  std::function<void()> on_enter;
};

// "__testCall(key)": an asynchronous host call that enters the run's host
// tracker, waits for gate `key` and answers {"key": key}; a refused entry
// rejects with the stop text, a cancelled wait with "cancelled".
[[nodiscard]] AsyncHost test_call(std::shared_ptr<RunState> state, Gates& gates, HostProbe& probe);

// The service side of a test run: host functions to add, and a raw-CDP
// scope close that answers as told and records what it was given.
class TestServices final : public RunServices {
 public:
  using Install =
      std::function<std::expected<void, std::string>(HostInstaller&, const std::shared_ptr<RunState>&)>;

  Install install;
  // The service's unrestricted flag.
  bool open = true;
  // The close answers this failure text, or success.
  std::optional<std::string> close_failure;
  // The close waits for this gate first; it ends early when its cancellation is set.
  bool close_waits = false;
  Gate close_gate;

  [[nodiscard]] bool unrestricted() const override { return open; }
  std::expected<void, std::string> install_hosts(HostInstaller& installer,
                                                 const std::shared_ptr<RunState>& state, const RunId& run_id,
                                                 const browser::CallContext& ctx) override;
  asio::awaitable<std::expected<void, std::string>> close_cdp_scope(const RunId& run_id,
                                                                    const browser::CallContext& ctx) override;
  asio::awaitable<void> abort_raw_cdp_scope(const browser::CallContext& ctx) override;

  [[nodiscard]] std::vector<RunId> closed_scopes() const;
  [[nodiscard]] std::vector<std::shared_ptr<browser::BrowserCancellation>> close_cancellations() const;
  [[nodiscard]] int aborts() const { return aborts_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<RunId> closed_;
  std::vector<std::shared_ptr<browser::BrowserCancellation>> close_cancellations_;
  std::atomic<int> aborts_{0};
};

// A run started on a thread of its own; its answer (nothing when the run
// ended without one) arrives through get().
class StartedRun {
 public:
  // Waits for the answer, failing the test after kHangBound.
  [[nodiscard]] std::optional<RunAnswer> get();

 private:
  friend class Runs;
  std::shared_future<std::optional<RunAnswer>> answer_;
};

class Runs {
 public:
  Runs() = default;
  // Every thread must have ended by then.
  ~Runs();

  // A job with `code`, a fresh state, `timeout` and `services`.
  [[nodiscard]] static RunJob job(std::string code,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                  std::shared_ptr<RunServices> services = nullptr);

  // `on_answer` runs on the run thread just before the answer is delivered.
  [[nodiscard]] StartedRun start(RunJob job, std::function<void()> on_answer = {});
  // Starts and waits for the answer.
  [[nodiscard]] std::optional<RunAnswer> run(RunJob job);

  [[nodiscard]] LiveRuns& live() { return *live_; }

 private:
  std::shared_ptr<LiveRuns> live_ = LiveRuns::create();
};

}  // namespace tovrin_mcp::script::test
