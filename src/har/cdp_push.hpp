#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "mcp/peer.hpp"

// Where pushed CDP events go: the MCP client that made the first tool call.
// Event subscriptions and the pumps that drain them build on this.
namespace tovrin_mcp::har {

class CdpPush {
 public:
  // `runtime`: the executor background pumps are spawned on; none when the
  // service was built outside a runtime.
  explicit CdpPush(std::optional<asio::any_io_executor> runtime) : runtime_(std::move(runtime)) {}
  CdpPush(const CdpPush&) = delete;
  CdpPush& operator=(const CdpPush&) = delete;

  // Stores `client` as the sink unless one is stored already: the first tool
  // call of the process sets it for good.
  void set_sink_if_absent(std::shared_ptr<mcp::Peer> client);

  // The stored sink, or null before the first tool call.
  [[nodiscard]] std::shared_ptr<mcp::Peer> sink() const;

  [[nodiscard]] const std::optional<asio::any_io_executor>& runtime() const { return runtime_; }

 private:
  const std::optional<asio::any_io_executor> runtime_;
  mutable std::mutex sink_mutex_;  // the "cdp push sink mutex"; never held across a wait
  std::shared_ptr<mcp::Peer> sink_;
};

}  // namespace tovrin_mcp::har
