#pragma once

#include "dev_peer.hpp"
#include "model/state.hpp"

#include <mutex>
#include <vector>

namespace tovrin_mcp::dev_peer::model {

// The stand-in browser's operations over one State: every operation of the
// catalog below is answered from the state, which its mutations change.
// Thread-safe: each request is handled under one lock.
class BrowserModel {
 public:
  explicit BrowserModel(State state);

  // The answer to one request (decoded, applied, encoded).
  [[nodiscard]] Reply handle(const Request& request);

  // Answers every catalog operation of `peer` from this model, which must
  // outlive the peer's use of it. The peer's Config::catalog should be
  // offered_catalog().
  void install(DevPeer& peer);

  // Every operation the model serves, with the version and class the client
  // requires of it, in increasing operation order.
  [[nodiscard]] static std::vector<v7::OperationCatalogEntry> catalog();

  // catalog() as this model's fixture limits it (operation_versions).
  [[nodiscard]] std::vector<v7::OperationCatalogEntry> offered_catalog();

  // Runs `f` on the state under the model's lock (tests).
  template <typename F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

 private:
  std::mutex mutex_;
  State state_;
};

}  // namespace tovrin_mcp::dev_peer::model
