/*
 * The checks are layered. The registration check compares the whole four-id record, the session
 * check first compares the client id, and the tab check runs the session check and then reads the
 * lease table.
 */
#include "broker/state.hpp"

namespace tovrin_mcp::broker {

CheckResult ensure_registered_agent_session(const BrokerState& state, const AgentSession& session) {
  const auto it = state.sessions.find(session.session_id);
  // A known session id with any other field differing, such as another agent id, is refused just
  // as an unknown id is.
  if (it == state.sessions.end() || it->second != session)
    return std::unexpected(BrokerError::SessionRefused);
  return {};
}

CheckResult ensure_agent_session(const BrokerState& state, const domain::EnrolledClientId& client,
                                 const AgentSession& session) {
  if (session.client_id != client) return std::unexpected(BrokerError::SessionRefused);
  return ensure_registered_agent_session(state, session);
}

CheckResult ensure_agent_tab_ownership(const BrokerState& state, const domain::EnrolledClientId& client,
                                       const AgentSession& session, const domain::TabRef& tab) {
  // A session failure is returned unchanged, so a bad session reports SessionRefused even when the
  // tab has no lease either.
  if (auto checked = ensure_agent_session(state, client, session); !checked) return checked;
  const auto it = state.leases.find(tab);
  // An empty owner never equals a session, so a lease without an owner is refused like a missing
  // lease or another kind.
  if (it == state.leases.end() || it->second.kind != kLeaseAgentOwned || it->second.owner != session) {
    return std::unexpected(BrokerError::TabRefused);
  }
  return {};
}

}  // namespace tovrin_mcp::broker
