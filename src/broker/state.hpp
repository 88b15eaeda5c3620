#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>

#include "broker/error.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::broker {

// How strictly the broker checks its callers; fixed when the broker is made.
enum class AuthorizationPolicy : std::uint8_t {
  // Every tab operation needs the caller's lease on the tab, every session
  // check compares the caller's client id, and tab lists show leased tabs only.
  RestrictedDevelopment = 0,
  // Only the registration of the session is checked; tab lists are whole.
  UnrestrictedDevelopment = 1,
};

// Who is calling: four random identifiers. A record matches a registered one
// only when all four are equal.
struct AgentSession {
  domain::EnrolledClientId client_id;
  domain::AgentId agent_id;
  domain::SessionId session_id;
  domain::GroupId group_id;
  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

// Lease kinds. Only agent-owned leases are ever made here; the other kinds
// describe the browser chrome's personal tabs.
inline constexpr std::uint8_t kLeaseAgentOwned = 2;

struct TabLease {
  std::uint8_t kind = kLeaseAgentOwned;
  std::optional<AgentSession> owner;  // set for agent-owned leases
};

// What the broker lock guards.
struct BrokerState {
  std::unordered_map<domain::SessionId, AgentSession> sessions;
  std::unordered_map<domain::TabRef, TabLease> leases;
};

using CheckResult = std::expected<void, BrokerError>;

// The session belongs to `client` and is registered exactly as given
// (SessionRefused otherwise).
[[nodiscard]] CheckResult ensure_agent_session(const BrokerState& state,
                                               const domain::EnrolledClientId& client,
                                               const AgentSession& session);

// The session is registered exactly as given; the client is not compared.
[[nodiscard]] CheckResult ensure_registered_agent_session(const BrokerState& state,
                                                          const AgentSession& session);

// ensure_agent_session, then the tab must hold an agent-owned lease of this
// very session (TabRefused otherwise).
[[nodiscard]] CheckResult ensure_agent_tab_ownership(const BrokerState& state,
                                                     const domain::EnrolledClientId& client,
                                                     const AgentSession& session, const domain::TabRef& tab);

}  // namespace tovrin_mcp::broker
