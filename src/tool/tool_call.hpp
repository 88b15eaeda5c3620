#pragma once

#include "domain/json.hpp"

#include "mcp/handler.hpp"
#include "tool/arg_reader.hpp"

// What a tool body takes and answers, apart from the service and the call's
// context.
namespace tovrin_mcp::tool {

// A call's arguments: the JSON value (an object from MCP, an empty one when
// the request had none) and the objects in it that named a key twice.
struct ToolArguments {
  nlohmann::json value = nlohmann::json::object();
  RepeatedKeys repeated_keys;
};

// What a tool body answers: a tool result, or a JSON-RPC error for
// arguments it cannot read.
using ToolOutcome = mcp::CallOutcome;

}  // namespace tovrin_mcp::tool
