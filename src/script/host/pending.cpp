/*
 * Answers every browser.har call with an error: outside unrestricted mode the gate's message,
 * otherwise har's not-built error.
 */
#include "script/host/pending.hpp"

#include <string>

namespace tovrin_mcp::script::host {

HostOutcome host_har(const HostCallContext& ctx, std::string_view /*operation*/,
                     const nlohmann::json& /*args*/) {
  if (!ctx.service->unrestricted()) {
    return std::unexpected(std::string("browser.har is available only in unrestricted mode"));
  }
  return std::unexpected(not_built("har"));
}

}  // namespace tovrin_mcp::script::host
