#pragma once

// The state every tool call and script run of one MCP connection shares: who
// the caller is, as the broker knows it, and the CompatibilitySession behind
// the session lock, plus the publication gate that orders the tools which
// publish page state.
//
// Lock order: the publication gate, then the session lock, then (inside broker
// operations only) the broker lock. The session lock is held for registry,
// baseline and name work only, not across a browser request (the tab_groups
// tool is the one exception); the gate may be held across browser requests.
//
// Both locks are fair FIFO queues. Each can be taken in two ways:
// - with the call's CallContext, before a browser request: the wait ends with
//   BrokerError::Cancelled once the call is cancelled (at once when it
//   already is), leaving the queue without the lock;
// - without one, to record what the browser has already answered: the wait
//   cannot be cancelled, so a result the browser produced is never dropped
//   half-recorded.

#include <asio/awaitable.hpp>

#include <expected>
#include <utility>

#include "async/async_mutex.hpp"
#include "boundary/compatibility_session.hpp"
#include "broker/error.hpp"
#include "broker/state.hpp"
#include "browser/cancellation.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::boundary {

// Holds the session lock; gives access to the session while it does.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&&) noexcept = default;
  SessionGuard& operator=(SessionGuard&&) noexcept = default;

  [[nodiscard]] CompatibilitySession& operator*() const { return *session_; }
  [[nodiscard]] CompatibilitySession* operator->() const { return session_; }
  // Releases the lock early; the guard must not be used afterwards.
  void unlock() {
    guard_.unlock();
    session_ = nullptr;
  }

 private:
  friend class ToolContext;
  SessionGuard(async::AsyncMutex::Guard guard, CompatibilitySession& session)
      : guard_(std::move(guard)), session_(&session) {}

  async::AsyncMutex::Guard guard_;
  CompatibilitySession* session_;
};

template <typename T>
using LockResult = std::expected<T, broker::BrokerError>;

class ToolContext {
 public:
  ToolContext(domain::EnrolledClientId client_id, broker::AgentSession session);
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  [[nodiscard]] const domain::EnrolledClientId& client_id() const { return client_id_; }
  [[nodiscard]] const broker::AgentSession& session() const { return session_; }

  // The session lock, given up when the call is cancelled.
  [[nodiscard]] asio::awaitable<LockResult<SessionGuard>> compatibility(const browser::CallContext& ctx);
  // The session lock, waited for whatever happens to the call.
  [[nodiscard]] asio::awaitable<SessionGuard> compatibility();

  // The publication gate, given up when the call is cancelled.
  [[nodiscard]] asio::awaitable<LockResult<async::AsyncMutex::Guard>> publication_gate(
      const browser::CallContext& ctx);

 private:
  const domain::EnrolledClientId client_id_;
  const broker::AgentSession session_;
  async::AsyncMutex session_lock_;
  CompatibilitySession compatibility_;  // guarded by session_lock_
  async::AsyncMutex publication_gate_;
};

// Waits for `mutex` unless the call's cancellation is set first; the lock is
// not taken at all when it already is. Cancelled is recorded on the
// cancellation as ending before any browser request.
[[nodiscard]] asio::awaitable<LockResult<async::AsyncMutex::Guard>> lock_unless_cancelled(
    async::AsyncMutex& mutex, const browser::CallContext& ctx);

}  // namespace tovrin_mcp::boundary
