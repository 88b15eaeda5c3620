#pragma once

// The settings family of BrowserPort: the settings reads and writes and the
// settings families of the `browser` SDK.

#include "browser/port/result.hpp"
#include "browser/records/common.hpp"
#include "browser/records/families.hpp"
#include "browser/records/settings.hpp"
#include "domain/json.hpp"

#include <cstdint>

namespace tovrin_mcp::browser {

class SettingsPort {
 public:
  virtual ~SettingsPort() = default;

  virtual BrowserTask<SettingsResponse> settings(const CallContext& ctx, SettingsRequest request) = 0;
  virtual BrowserTask<TypedSettingsResponse> typed_settings(const CallContext& ctx,
                                                            TypedSettingsRequest request) = 0;
  // A family error is a result, not an error.
  virtual BrowserTask<FamilyResponse> browser_family_with_dispatch(const CallContext& ctx,
                                                                   std::uint8_t family_id, bool mutating,
                                                                   std::uint8_t operation,
                                                                   nlohmann::json arguments,
                                                                   DispatchCallback dispatch) = 0;
};

}  // namespace tovrin_mcp::browser
