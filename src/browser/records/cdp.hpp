#pragma once

// The records of raw CDP: the target, the command and its result.

#include "domain/ids.hpp"

#include "domain/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovrin_mcp::browser {

namespace cdp_target {
struct Browser {};
struct Page {
  domain::TabRef tab;
};
struct Session {
  domain::Bytes16 session_id{};
};
// No command: ends the scope.
struct CloseScope {};
}  // namespace cdp_target

// In the order of the wire's target kinds 1 to 4.
using CdpTarget =
    std::variant<cdp_target::Browser, cdp_target::Page, cdp_target::Session, cdp_target::CloseScope>;

struct CdpRequest {
  std::string method;
  CdpTarget target;
  nlohmann::json params;  // an object; null for CloseScope
  domain::Bytes16 scope_id{};
};

struct CdpProtocolError {
  nlohmann::json code;  // a number
  std::string message;
  std::optional<nlohmann::json> data;
};

struct CdpCommandResult {
  nlohmann::json value;
};

// A CDP protocol error is a successful operation, not a BrowserError.
using CdpResult = std::variant<CdpCommandResult, CdpProtocolError>;

struct CdpSuccess {
  std::optional<domain::TabRef> tab;  // the tab the command ran in
  CdpResult result;
  std::uint32_t generation = 0;
};

}  // namespace tovrin_mcp::browser
