#pragma once

// The interaction family of BrowserPort: user-like input on a page and
// scripts evaluated in it.

#include "browser/port/result.hpp"
#include "browser/records/common.hpp"
#include "browser/records/evaluate.hpp"
#include "browser/wire/act.hpp"
#include "domain/ids.hpp"

#include <cstdint>
#include <string>

namespace tovrin_mcp::browser {

class InteractionPort {
 public:
  virtual ~InteractionPort() = default;

  // `snapshot_id` is all zero when the act names no element.
  virtual BrowserTask<ActOutcome> act(const CallContext& ctx, domain::TabRef tab, std::uint32_t generation,
                                      SnapshotId snapshot_id, Act request) = 0;
  virtual BrowserTask<EvaluateSuccess> evaluate(const CallContext& ctx, domain::TabRef tab,
                                                std::uint32_t generation, std::string script,
                                                std::uint32_t timeout_ms) = 0;
};

}  // namespace tovrin_mcp::browser
