#pragma once

// A browser command started as a task of its own, so that whoever waits for
// it can give up and leave it to finish: page loading's navigation, and the
// commands it sends under a time limit.

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "background/cdp_road.hpp"

namespace tovrin_mcp::crawl {

using background::CdpOutcome;

class PendingCommand {
 public:
  // Starts `command` on `executor`.
  [[nodiscard]] static std::shared_ptr<PendingCommand> start(const asio::any_io_executor& executor,
                                                             asio::awaitable<CdpOutcome> command);

  // The outcome once the task has ended, else nothing. A task that ended
  // without one gives "task failed: {what}" for an exception it threw, or
  // "task was cancelled" when it was dropped unfinished.
  [[nodiscard]] std::optional<CdpOutcome> outcome() const;
  // Completes once the task has ended (at once when it has). Cancellable as
  // any Asio wait.
  [[nodiscard]] asio::awaitable<void> wait() const;

  struct State;
  explicit PendingCommand(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrin_mcp::crawl
