/*
 * Runs a CDP command as a detached Asio coroutine whose result lands in a shared State, so a
 * waiter can drop its interest while the command goes on. State keeps the first outcome set under
 * its mutex and then raises a signal. EndGuard guarantees an outcome even when the coroutine frame
 * is destroyed unfinished. Outcomes can be polled with outcome() or awaited with wait().
 */
#include "crawl/pending.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "async/signal.hpp"

namespace tovrin_mcp::crawl {

struct PendingCommand::State {
  mutable std::mutex mutex;
  std::optional<CdpOutcome> outcome;
  async::Signal ended;

  // The first outcome wins; later calls return without touching it or the signal. The signal is
  // set after the lock is released.
  void finish(CdpOutcome value) {
    {
      const std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(value);
    }
    ended.set();
  }
};

namespace {

// Lives in the task's frame: a frame destroyed before the command answered
// still ends the wait.
struct EndGuard {
  std::shared_ptr<PendingCommand::State> state;
  // On normal completion finish has already run, so this call is a no-op.
  ~EndGuard() { state->finish(std::unexpected(std::string("task was cancelled"))); }
};

asio::awaitable<void> run_command(std::shared_ptr<PendingCommand::State> state, asio::awaitable<CdpOutcome> command) {
  const EndGuard guard{state};
  try {
    CdpOutcome outcome = co_await std::move(command);
    state->finish(std::move(outcome));
  } catch (const std::exception& error) {
    state->finish(std::unexpected("task failed: " + std::string(error.what())));
  }
}

}  // namespace

std::shared_ptr<PendingCommand> PendingCommand::start(const asio::any_io_executor& executor,
                                                      asio::awaitable<CdpOutcome> command) {
  auto state = std::make_shared<State>();
  // The coroutine owns its own reference to state, so the command can keep running after the
  // returned PendingCommand is dropped.
  asio::co_spawn(executor, run_command(state, std::move(command)), asio::detached);
  return std::make_shared<PendingCommand>(std::move(state));
}

std::optional<CdpOutcome> PendingCommand::outcome() const {
  const std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

asio::awaitable<void> PendingCommand::wait() const {
  return state_->ended.wait();
}

}  // namespace tovrin_mcp::crawl
