/*
 * Grant requests on the browser port. A request yields a GrantStatus whose grant_id the status and
 * release calls take.
 */
#pragma once

// The grants family of BrowserPort.

#include "browser/port/result.hpp"
#include "browser/records/grants.hpp"

#include <vector>

namespace tovrin_mcp::browser {

class GrantsPort {
 public:
  virtual ~GrantsPort() = default;

  virtual BrowserTask<GrantStatus> request_grant(const CallContext& ctx, GrantRequest request) = 0;
  virtual BrowserTask<GrantStatus> grant_status(const CallContext& ctx, GrantId grant_id) = 0;
  virtual BrowserTask<std::vector<ActiveGrantRecord>> list_active_grants(const CallContext& ctx) = 0;
  // Yields nothing on success.
  virtual BrowserTask<void> release_grant(const CallContext& ctx, GrantId grant_id) = 0;
};

}  // namespace tovrin_mcp::browser
